#pragma once
// Test doubles for the drop: a data object of the test's own (malformed item lists, missing
// formats) and a Shell folder whose items have any parsing name the test gives.
#include <windows.h>
#include <ole2.h>
#include <shlobj.h>

#include <string>
#include <vector>

namespace vxdrop {

// Counts its references; the tests check that what they hand out comes back.
class CountedUnknown : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_count); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--m_count); }
    LONG count() const { return m_count; }

private:
    LONG m_count = 0;
};

// A data object whose GetData answers with a fixed result: a failure, or a new global memory
// block holding `bytes` (or no block at all). The medium comes with a release object, so the
// test sees whether ReleaseStgMedium was called; the test frees the blocks itself.
// Medium::Stream answers instead, not as asked, with the bytes in a stream of its own; the
// caller gets a reference to the stream itself and no release object.
class TestDataObject final : public IDataObject {
public:
    enum class Medium { Block, NullHandle, Stream };

    TestDataObject() = default;
    ~TestDataObject();
    TestDataObject(TestDataObject const&) = delete;
    TestDataObject& operator=(TestDataObject const&) = delete;

    void failWith(HRESULT hr) { m_failure = hr; }
    void answer(std::vector<BYTE> const& bytes, Medium medium = Medium::Block);

    int getDataCalls() const { return m_getDataCalls; }
    FORMATETC const& lastRequest() const { return m_lastRequest; }
    // Mediums handed out and not given back with ReleaseStgMedium.
    LONG mediumsHeld() const;
    // True when every block handed out is unlocked again.
    bool allUnlocked() const;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_count); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--m_count); }
    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* request, STGMEDIUM* medium) override;
    HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

private:
    LONG m_count = 1;
    HRESULT m_failure = S_OK;
    std::vector<BYTE> m_bytes;
    Medium m_medium = Medium::Block;
    int m_getDataCalls = 0;
    FORMATETC m_lastRequest = {};
    CountedUnknown m_release;
    std::vector<HGLOBAL> m_blocks;
    std::vector<IStream*> m_streams;
};

// The "Shell IDList Array" bytes of a real Shell data object.
std::vector<BYTE> shellIdListOf(IDataObject* data);

// A Shell folder for one item whose parsing name is whatever the test sets. Stands in for the
// folder that SHBindToParent gives, since real folders cut long names themselves.
class NamedItemFolder final : public IShellFolder {
public:
    enum class Form { Wide, Narrow };
    void name(std::wstring const& name, Form form = Form::Wide)
    {
        m_name = name;
        m_form = form;
    }
    void failWith(HRESULT hr) { m_failure = hr; }
    LONG count() const { return m_count; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_count); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--m_count); }
    HRESULT STDMETHODCALLTYPE ParseDisplayName(HWND, IBindCtx*, LPWSTR, ULONG*, PIDLIST_RELATIVE*, ULONG*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE EnumObjects(HWND, SHCONTF, IEnumIDList**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BindToObject(PCUIDLIST_RELATIVE, IBindCtx*, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BindToStorage(PCUIDLIST_RELATIVE, IBindCtx*, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CompareIDs(LPARAM, PCUIDLIST_RELATIVE, PCUIDLIST_RELATIVE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateViewObject(HWND, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAttributesOf(UINT, PCUITEMID_CHILD_ARRAY, SFGAOF*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetUIObjectOf(HWND, UINT, PCUITEMID_CHILD_ARRAY, REFIID, UINT*, void**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDisplayNameOf(PCUITEMID_CHILD item, SHGDNF flags, STRRET* name) override;
    HRESULT STDMETHODCALLTYPE SetNameOf(HWND, PCUITEMID_CHILD, LPCWSTR, SHGDNF, PITEMID_CHILD*) override
    {
        return E_NOTIMPL;
    }

private:
    LONG m_count = 0;
    std::wstring m_name;
    Form m_form = Form::Wide;
    HRESULT m_failure = S_OK;
};

}  // namespace vxdrop

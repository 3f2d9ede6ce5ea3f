/*
 * COM test doubles whose AddRef and Release only move a counter and never delete, so tests can
 * read the counts afterwards. TestDataObject answers GetData in a way set up beforehand with
 * failWith() or answer(). It records each request and keeps every block and stream it hands out.
 * Its destructor frees those. mediumsHeld() and allUnlocked() read them to show whether the caller
 * gave back and unlocked each medium. shellIdListOf copies the item list bytes out of any data
 * object. NamedItemFolder answers only GetDisplayNameOf, with a name and form set by the test.
 */
#include "DropDoubles.h"

#include <cstring>

namespace vxdrop {

HRESULT CountedUnknown::QueryInterface(REFIID riid, void** out)
{
    // Only IUnknown is served, which is all a release object needs.
    if (riid != IID_IUnknown) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    *out = this;
    // The reference handed out is counted, so a matching Release by the caller brings the count
    // back down.
    AddRef();
    return S_OK;
}

TestDataObject::~TestDataObject()
{
    // The release object's Release only lowers a count, so these blocks are freed here and nowhere
    // else.
    for (HGLOBAL block : m_blocks)
        GlobalFree(block);
    for (IStream* stream : m_streams)
        stream->Release();
}

void TestDataObject::answer(std::vector<BYTE> const& bytes, Medium medium)
{
    // Clears any earlier failWith, so the answer set last is the one that holds.
    m_failure = S_OK;
    m_bytes = bytes;
    m_medium = medium;
}

bool TestDataObject::allUnlocked() const
{
    for (HGLOBAL block : m_blocks) {
        // A block whose lock count is not zero has a GlobalLock without its GlobalUnlock.
        if ((GlobalFlags(block) & GMEM_LOCKCOUNT) != 0)
            return false;
    }
    return true;
}

LONG TestDataObject::mediumsHeld() const
{
    // Each outstanding HGLOBAL medium holds one reference on m_release. A stream adds whatever
    // references remain beyond the one kept here. Example: a stream the caller never released has
    // count 2, so AddRef gives 3, Release returns 2, and 1 is added.
    LONG held = m_release.count();
    for (IStream* stream : m_streams) {
        stream->AddRef();
        held += static_cast<LONG>(stream->Release()) - 1;  // less the double's own reference
    }
    return held;
}

HRESULT TestDataObject::QueryInterface(REFIID riid, void** out)
{
    if (riid != IID_IUnknown && riid != IID_IDataObject) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    *out = static_cast<IDataObject*>(this);
    AddRef();
    return S_OK;
}

HRESULT TestDataObject::GetData(FORMATETC* request, STGMEDIUM* medium)
{
    ++m_getDataCalls;
    // The request is recorded before the failure check, so a test can inspect what was asked even
    // when the answer is a failure.
    m_lastRequest = *request;
    if (FAILED(m_failure))
        return m_failure;
    if (m_medium == Medium::Stream) {
        IStream* stream = nullptr;
        // With a null handle and TRUE, the stream allocates its own memory and frees it when its
        // last reference goes.
        HRESULT const hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
        if (FAILED(hr))
            return hr;
        m_streams.push_back(stream);
        if (!m_bytes.empty())
            stream->Write(m_bytes.data(), static_cast<ULONG>(m_bytes.size()), nullptr);
        // Rewinds after the write, so a reader starts at the first byte.
        stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
        // Two references from here on: one kept in m_streams, one for the caller.
        stream->AddRef();
        medium->tymed = TYMED_ISTREAM;
        medium->pstm = stream;
        // Without a release object, ReleaseStgMedium releases the stream itself, which mediumsHeld
        // then sees as the extra reference gone.
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }
    HGLOBAL block = nullptr;
    if (m_medium == Medium::Block) {
        // Moveable, as clipboard data is: the data is reached only through GlobalLock.
        block = GlobalAlloc(GMEM_MOVEABLE, m_bytes.empty() ? 1 : m_bytes.size());
        if (!block)
            return E_OUTOFMEMORY;
        if (!m_bytes.empty()) {
            std::memcpy(GlobalLock(block), m_bytes.data(), m_bytes.size());
            GlobalUnlock(block);
        }
        // Kept for the destructor and for allUnlocked.
        m_blocks.push_back(block);
    }
    // For Medium::NullHandle, block stays null, yet the medium still claims TYMED_HGLOBAL.
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = block;
    // With pUnkForRelease set, ReleaseStgMedium calls its Release instead of freeing the block, so
    // each medium given back lowers m_release's count by one.
    medium->pUnkForRelease = &m_release;
    m_release.AddRef();
    return S_OK;
}

std::vector<BYTE> shellIdListOf(IDataObject* data)
{
    // The format number comes from registering the format's name. The same name returns the same
    // number within a session, so it matches the one the library registers.
    FORMATETC request = {static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CFSTR_SHELLIDLIST)), nullptr,
                         DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium = {};
    std::vector<BYTE> bytes;
    if (FAILED(data->GetData(&request, &medium)))
        return bytes;
    // A failed lock, such as on a null handle, leaves bytes empty. The medium is still released
    // below.
    if (void const* block = GlobalLock(medium.hGlobal)) {
        auto const* first = static_cast<BYTE const*>(block);
        // Copies the whole block, as far as GlobalSize reports it.
        bytes.assign(first, first + GlobalSize(medium.hGlobal));
        GlobalUnlock(medium.hGlobal);
    }
    ReleaseStgMedium(&medium);
    return bytes;
}

HRESULT NamedItemFolder::QueryInterface(REFIID riid, void** out)
{
    if (riid != IID_IUnknown && riid != IID_IShellFolder) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    *out = static_cast<IShellFolder*>(this);
    AddRef();
    return S_OK;
}

HRESULT NamedItemFolder::GetDisplayNameOf(PCUITEMID_CHILD, SHGDNF flags, STRRET* name)
{
    // A set failure comes first, before the flags are checked.
    if (FAILED(m_failure))
        return m_failure;
    // Only the parsing name is served. Any other flags are refused.
    if (flags != SHGDN_FORPARSING)
        return E_INVALIDARG;
    if (m_form == Form::Narrow) {
        name->uType = STRRET_CSTR;
        size_t i = 0;
        // cStr holds MAX_PATH chars, so at most MAX_PATH - 1 are copied, leaving room for the
        // terminator. Each wide char is narrowed by a plain cast.
        for (; i < m_name.size() && i + 1 < MAX_PATH; ++i)
            name->cStr[i] = static_cast<char>(m_name[i]);
        name->cStr[i] = '\0';
        return S_OK;
    }
    // The count includes the terminator: a 3-character name needs 8 bytes.
    size_t const bytes = (m_name.size() + 1) * sizeof(wchar_t);
    name->uType = STRRET_WSTR;
    // STRRET_WSTR strings are freed by the caller with CoTaskMemFree, so they must come from
    // CoTaskMemAlloc.
    name->pOleStr = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
    if (!name->pOleStr)
        return E_OUTOFMEMORY;
    std::memcpy(name->pOleStr, m_name.c_str(), bytes);
    return S_OK;
}

}  // namespace vxdrop

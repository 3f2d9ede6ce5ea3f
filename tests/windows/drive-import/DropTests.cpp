// The drop: the AutoPlay road as the Shell walks it (regsvr32, the registered handler, COM
// activation, a real Shell data object), and Drop's answers to data it cannot use.
#include <windows.h>
#include <ole2.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Dravolo.h"
#include "DropDoubles.h"
#include "ShellData.h"

using vxtest::hex;
using vxtest::narrow;
using vxdrop::LoadedDravolo;

namespace {

// Both the folder and the file names below hold spaces, so the tests can check that paths reach
// the command line unquoted.
wchar_t const PICTURES[] = L"C:\\Drive Import Test\\DCIM 100 CARD";
std::vector<std::wstring> const PICTURE_FILES = {L"IMG 0001.JPG", L"IMG 0002.JPG", L"IMG 0003.JPG"};
POINTL const POINT = {10, 20};
// Written into the effect before Drop so a test can see whether Drop wrote to it.
DWORD const EFFECT_SENTINEL = 0xdeadbeef;

bool makePictures()
{
    // ERROR_ALREADY_EXISTS is accepted so the folder left by an earlier test is reused.
    int const made = SHCreateDirectoryExW(nullptr, PICTURES, nullptr);
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS)
        return false;
    for (std::wstring const& name : PICTURE_FILES) {
        // CREATE_ALWAYS overwrites any file left from an earlier run, with the same four bytes
        // each time.
        HANDLE const file = CreateFileW((std::wstring(PICTURES) + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        DWORD written;
        WriteFile(file, "\xFF\xD8\xFF\xD9", 4, &written, nullptr);
        CloseHandle(file);
    }
    return true;
}

std::wstring expectedCommandLine(vxtest::StandInApp const& app, std::wstring const& path)
{
    // The app path is quoted, but the dropped path follows "/d " as it is, spaces and all.
    return L"\"" + app.path() + L"\" /d " + path;
}

// All starts of the stand-in, waiting a little longer than needed to catch an extra one.
std::vector<std::wstring> commandLines(vxtest::StandInApp const& app, size_t expected)
{
    std::vector<std::wstring> lines;
    // Asks for one start more than expected, so an extra start shows up. It waits 1000 ms when
    // none is expected and 1500 ms otherwise, e.g. expected 2 waits for up to 3.
    for (vxtest::Launch const& launch : app.launches(expected + 1, expected == 0 ? 1000 : 1500))
        lines.push_back(launch.commandLine);
    return lines;
}

// The starts are not waited for, so they may record themselves in any order.
void expectSameStarts(std::vector<std::wstring> started, std::vector<std::wstring> expected)
{
    std::sort(started.begin(), started.end());
    std::sort(expected.begin(), expected.end());
    // ASSERT stops the test here, so the loop below never indexes past the shorter vector.
    ASSERT_EQ(started.size(), expected.size());
    for (size_t i = 0; i < started.size(); ++i)
        EXPECT_EQ(narrow(started[i]), narrow(expected[i]));
}

class DravoloDrop : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vxdrop::install());
        ASSERT_TRUE(makePictures());
        // The apartment is a member, so it was entered when the fixture was constructed. Only its
        // result is checked here.
        ASSERT_TRUE(SUCCEEDED(m_apartment.result())) << hex(m_apartment.result());
    }

    // A real Shell data object for children of PICTURES.
    IDataObject* pictures(std::vector<std::wstring> const& names)
    {
        IDataObject* data = nullptr;
        HRESULT const hr = vxdrop::makeShellDataObject(PICTURES, names, &data);
        // EXPECT rather than ASSERT, because ASSERT_* may only be used in functions returning
        // void. A failure returns null, which callers check.
        EXPECT_EQ(hr, S_OK) << hex(hr);
        return data;
    }

    vxtest::ComApartment m_apartment{COINIT_APARTMENTTHREADED};
};

TEST_F(DravoloDrop, AutoPlayRoadStartsTheMainApplicationWithTheFirstItem)
{
    vxtest::StandInApp app;
    ASSERT_TRUE(app.ready());
    // Starts from an empty registry state, so the handler found below is the one regsvr32 just
    // wrote.
    vxdrop::removeRegistration();
    vxtest::ProcessResult const registered =
        vxtest::runProcess(L"C:\\windows\\system32\\regsvr32.exe /s \"" + vxdrop::installedPath() + L"\"");
    ASSERT_EQ(registered.exitCode, 0u);

    // As the Shell: the handler's ProgID and verb, then the verb's DropTarget class.
    vxdrop::RegisteredHandler handler;
    std::wstring step;
    // Zero is required. Otherwise step is printed to show where the lookup stopped.
    DWORD const found = vxdrop::readRegisteredHandler(&handler, &step);
    ASSERT_EQ(found, 0u) << narrow(step);
    EXPECT_EQ(handler.dropTarget, vxdrop::AP_CLSID_TEXT);
    CLSID clsid;
    ASSERT_EQ(CLSIDFromString(handler.dropTarget.c_str(), &clsid), S_OK);

    // Created before any drop, so a box shown during the drops is caught.
    vxtest::MessageBoxWatcher boxes;
    std::vector<std::wstring> expected;
    {
        IDropTarget* target = nullptr;
        // Activation goes through the registered class, not a direct load, as the Shell would do
        // it.
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDropTarget,
                                      reinterpret_cast<void**>(&target));
        ASSERT_EQ(hr, S_OK) << hex(hr);

        // Three pictures in a folder whose path holds spaces: the first one's path, unquoted.
        IDataObject* const data = pictures(PICTURE_FILES);
        ASSERT_NE(data, nullptr);
        // All three effects are offered. DragEnter must narrow them to copy alone.
        DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK;
        hr = target->DragEnter(data, MK_LBUTTON, POINT, &effect);
        EXPECT_EQ(hr, S_OK) << hex(hr);
        EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_COPY));
        effect = EFFECT_SENTINEL;
        hr = target->Drop(data, 0, POINT, &effect);
        EXPECT_EQ(hr, S_OK) << hex(hr);
        EXPECT_EQ(effect, EFFECT_SENTINEL) << "Drop changed the caller's effect";
        // Of the three pictures dropped, only the first one's path is expected on the command
        // line.
        expected.push_back(expectedCommandLine(app, std::wstring(PICTURES) + L"\\" + PICTURE_FILES[0]));
        data->Release();

        // A folder item: its own path.
        IDataObject* folderItem = nullptr;
        hr = vxdrop::makeFolderItemDataObject(PICTURES, &folderItem);
        ASSERT_EQ(hr, S_OK) << hex(hr);
        // effect still holds the sentinel here. Only the result and the start are checked for the
        // folder item.
        hr = target->Drop(folderItem, 0, POINT, &effect);
        EXPECT_EQ(hr, S_OK) << hex(hr);
        expected.push_back(expectedCommandLine(app, PICTURES));
        folderItem->Release();

        // Zero means the drop target held no reference of its own, so nothing keeps the library
        // busy.
        EXPECT_EQ(target->Release(), 0u);
    }
    // Unloads COM libraries that report they can be unloaded, right away. Otherwise a later
    // LoadedDravolo would find Dravolo.dll still loaded and fail.
    CoFreeUnusedLibrariesEx(0, 0);

    std::vector<std::wstring> started;
    for (vxtest::Launch const& launch : app.launches(expected.size() + 1, 1500)) {
        started.push_back(launch.commandLine);
        EXPECT_EQ(narrow(launch.workingDirectory), narrow(app.folder()));
    }
    expectSameStarts(started, expected);
    EXPECT_TRUE(boxes.boxes().empty());

    vxtest::ProcessResult const removed =
        vxtest::runProcess(L"C:\\windows\\system32\\regsvr32.exe /u /s \"" + vxdrop::installedPath() + L"\"");
    EXPECT_EQ(removed.exitCode, 0u);
}

TEST_F(DravoloDrop, DataWithoutTheItemListFormatIsRefusedQuietly)
{
    vxtest::StandInApp app;
    vxtest::MessageBoxWatcher boxes;
    // Loaded directly, without registration or COM activation.
    LoadedDravolo dravolo;
    ASSERT_TRUE(dravolo.ready());
    IDropTarget* const target = dravolo.dropTarget();
    ASSERT_NE(target, nullptr);
    vxdrop::TestDataObject data;
    // Every GetData fails with this, and Drop must return it as it is.
    data.failWith(DV_E_FORMATETC);
    DWORD effect = EFFECT_SENTINEL;
    HRESULT const hr = target->Drop(&data, 0, POINT, &effect);
    EXPECT_EQ(hr, DV_E_FORMATETC) << hex(hr);
    EXPECT_EQ(effect, EFFECT_SENTINEL);

    // It asked for the "Shell IDList Array" in global memory, once.
    EXPECT_EQ(data.getDataCalls(), 1);
    FORMATETC const& request = data.lastRequest();
    EXPECT_EQ(request.cfFormat, static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"Shell IDList Array")));
    EXPECT_EQ(request.ptd, nullptr);
    EXPECT_EQ(request.dwAspect, static_cast<DWORD>(DVASPECT_CONTENT));
    EXPECT_EQ(request.lindex, -1);
    EXPECT_EQ(request.tymed, static_cast<DWORD>(TYMED_HGLOBAL));

    EXPECT_EQ(target->Release(), 0u);
    // Zero expected starts means waiting 1000 ms for one that should not come.
    EXPECT_TRUE(commandLines(app, 0).empty());
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(DravoloDrop, WithoutTheMainApplicationTheUserIsToldAndNothingStarts)
{
    // The main application can no longer be found, so Drop must fail and show exactly one message
    // box.
    vxtest::removeAppPaths();
    vxtest::MessageBoxWatcher boxes;
    LoadedDravolo dravolo;
    ASSERT_TRUE(dravolo.ready());
    IDropTarget* const target = dravolo.dropTarget();
    ASSERT_NE(target, nullptr);
    IDataObject* const data = pictures(PICTURE_FILES);
    ASSERT_NE(data, nullptr);
    DWORD effect = DROPEFFECT_COPY;
    HRESULT const hr = target->Drop(data, 0, POINT, &effect);
    EXPECT_EQ(hr, static_cast<HRESULT>(0x80070002)) << hex(hr);
    data->Release();
    EXPECT_EQ(target->Release(), 0u);

    // Waits up to 5000 ms for one box, since the box may appear after Drop returns.
    std::vector<vxtest::MessageBoxInfo> const shown = boxes.boxes(1, 5000);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(narrow(shown[0].text), narrow(vxtest::failedText(L"Get application path", ERROR_FILE_NOT_FOUND)));
}

// ---- Names of any length, through a Shell folder of the test's own -----------------------------
vxdrop::NamedItemFolder g_folder;
// Globals, because the replacement for SHBindToParent is a plain function pointer with no context
// of its own.
HRESULT g_bindFailure = S_OK;

// Stands in for SHBindToParent: it hands back the last item of the list as the child and a
// reference to g_folder. The test checks that this reference is released.
HRESULT WINAPI bindToNamedItemFolder(PCIDLIST_ABSOLUTE item, REFIID riid, void** out, PCUITEMID_CHILD* child)
{
    if (FAILED(g_bindFailure))
        return g_bindFailure;
    *child = ILFindLastID(item);
    return g_folder.QueryInterface(riid, out);
}

TEST_F(DravoloDrop, ANameThatDoesNotFitStartsNothing)
{
    vxtest::StandInApp app;
    ASSERT_TRUE(app.ready());
    vxtest::MessageBoxWatcher boxes;
    LoadedDravolo dravolo;
    ASSERT_TRUE(dravolo.ready());
    IDropTarget* const target = dravolo.dropTarget();
    ASSERT_NE(target, nullptr);
    IDataObject* const data = pictures({PICTURE_FILES[0]});
    ASSERT_NE(data, nullptr);

    // Builds a path exactly length characters long: the 10-character prefix, n's, then ".JPG".
    // E.g. named(259) is 10 + 245 + 4 = 259.
    auto named = [](size_t length) {
        std::wstring name = L"C:\\Photos\\";
        return name + std::wstring(length - name.size() - 4, L'n') + L".JPG";
    };
    struct Case {
        char const* what;
        std::wstring name;
        vxdrop::NamedItemFolder::Form form;
        HRESULT bindFailure;
        HRESULT nameFailure;
        HRESULT expected;
        bool starts;
    } const cases[] = {
        {"259 characters: the longest that fits", named(259), vxdrop::NamedItemFolder::Form::Wide, S_OK, S_OK, S_OK,
         true},
        {"260 characters", named(260), vxdrop::NamedItemFolder::Form::Wide, S_OK, S_OK,
         static_cast<HRESULT>(0x800700CE), false},
        {"1000 characters", named(1000), vxdrop::NamedItemFolder::Form::Wide, S_OK, S_OK,
         static_cast<HRESULT>(0x800700CE), false},
        {"an empty name", L"", vxdrop::NamedItemFolder::Form::Wide, S_OK, S_OK, S_OK, false},
        {"a narrow name", L"C:\\Photos\\IMG 0009.JPG", vxdrop::NamedItemFolder::Form::Narrow, S_OK, S_OK, S_OK, true},
        {"the folder cannot be bound", L"C:\\x", vxdrop::NamedItemFolder::Form::Wide, static_cast<HRESULT>(0x80041234),
         S_OK, static_cast<HRESULT>(0x80041234), false},
        {"the folder has no name for it", L"C:\\x", vxdrop::NamedItemFolder::Form::Wide, S_OK,
         static_cast<HRESULT>(0x80045678), static_cast<HRESULT>(0x80045678), false},
    };
    std::vector<std::wstring> expected;
    {
        // For as long as bind lives, Dravolo's calls to SHBindToParent reach
        // bindToNamedItemFolder.
        vxtest::ImportPatch bind(dravolo.module(), "shell32.dll", "SHBindToParent",
                                 reinterpret_cast<void*>(bindToNamedItemFolder));
        ASSERT_TRUE(bind.active());
        for (Case const& c : cases) {
            SCOPED_TRACE(c.what);
            // g_folder and g_bindFailure are reset for each case, so no case inherits the failure
            // of the one before.
            g_folder.name(c.name, c.form);
            g_folder.failWith(c.nameFailure);
            g_bindFailure = c.bindFailure;
            DWORD effect = DROPEFFECT_COPY;
            HRESULT const hr = target->Drop(data, 0, POINT, &effect);
            EXPECT_EQ(hr, c.expected) << hex(hr);
            // Every reference from the bind must have come back, whether or not the case
            // succeeded.
            EXPECT_EQ(g_folder.count(), 0) << "the folder was not released";
            if (c.starts)
                expected.push_back(expectedCommandLine(app, c.name));
        }
    }
    // Released only after the patch's scope ends.
    data->Release();
    EXPECT_EQ(target->Release(), 0u);

    expectSameStarts(commandLines(app, expected.size()), expected);
    EXPECT_TRUE(boxes.boxes().empty());
}

// ---- Item lists of the test's own -------------------------------------------------------------
void putUint(std::vector<BYTE>& bytes, size_t at, UINT value)
{
    // memcpy reads and writes at any offset without an aligned UINT access.
    std::memcpy(bytes.data() + at, &value, sizeof(value));
}

UINT getUint(std::vector<BYTE> const& bytes, size_t at)
{
    UINT value;
    std::memcpy(&value, bytes.data() + at, sizeof(value));
    return value;
}

TEST_F(DravoloDrop, MalformedItemListsAreReadOnlyInsideTheirBlock)
{
    vxtest::StandInApp app;
    ASSERT_TRUE(app.ready());
    vxtest::MessageBoxWatcher boxes;
    LoadedDravolo dravolo;
    ASSERT_TRUE(dravolo.ready());
    IDropTarget* const target = dravolo.dropTarget();
    ASSERT_NE(target, nullptr);

    // A well-formed list of one item, as the Shell makes it: the item's list comes last.
    IDataObject* const real = pictures({PICTURE_FILES[0]});
    ASSERT_NE(real, nullptr);
    std::vector<BYTE> const valid = vxdrop::shellIdListOf(real);
    real->Release();
    // 12 bytes are needed to hold the count and both offsets.
    ASSERT_GE(valid.size(), 12u);
    ASSERT_EQ(getUint(valid, 0), 1u);
    UINT const folderAt = getUint(valid, 4);
    UINT const itemAt = getUint(valid, 8);
    ASSERT_LT(folderAt, itemAt);
    size_t itemEnd = itemAt;  // just past the item list's terminator
    // Each item starts with a 2-byte little-endian size, and a zero size ends the list. E.g. an
    // item list at 100 with one 20-byte item has its terminator at 120, so itemEnd ends at 122.
    while (itemEnd + 2 <= valid.size() && (valid[itemEnd] | valid[itemEnd + 1]) != 0)
        itemEnd += valid[itemEnd] | (valid[itemEnd + 1] << 8);
    itemEnd += 2;
    ASSERT_LE(itemEnd, valid.size());

    // The error that the malformed cases expect.
    HRESULT const invalid = static_cast<HRESULT>(0x8007000D);
    // Each change works on its own copy of valid, which stays as it was.
    auto changed = [&](auto change) {
        std::vector<BYTE> bytes = valid;
        change(bytes);
        return bytes;
    };
    struct Case {
        char const* what;
        std::vector<BYTE> bytes;
        vxdrop::TestDataObject::Medium medium;
        HRESULT expected;
    } const cases[] = {
        {"a block too small for the count", {1, 0}, vxdrop::TestDataObject::Medium::Block, invalid},
        {"no items", {0, 0, 0, 0}, vxdrop::TestDataObject::Medium::Block, S_OK},
        {"a count without offsets", {1, 0, 0, 0}, vxdrop::TestDataObject::Medium::Block, invalid},
        {"the item's offset missing", changed([](std::vector<BYTE>& b) { b.resize(8); }),
         vxdrop::TestDataObject::Medium::Block, invalid},
        {"the folder's offset at the end",
         changed([](std::vector<BYTE>& b) { putUint(b, 4, static_cast<UINT>(b.size())); }),
         vxdrop::TestDataObject::Medium::Block, invalid},
        {"the item's offset far outside",
         changed([](std::vector<BYTE>& b) { putUint(b, 8, 0xFFFFFFF0u); }), vxdrop::TestDataObject::Medium::Block,
         invalid},
        {"the item's list without its end", changed([&](std::vector<BYTE>& b) { b.resize(itemEnd - 1); }),
         vxdrop::TestDataObject::Medium::Block, invalid},
        {"an item running past the block",
         changed([&](std::vector<BYTE>& b) { b[itemAt] = 0xFF; b[itemAt + 1] = 0x7F; }),
         vxdrop::TestDataObject::Medium::Block, invalid},
        {"an item too short to hold its size", changed([&](std::vector<BYTE>& b) { b[itemAt] = 1; b[itemAt + 1] = 0; }),
         vxdrop::TestDataObject::Medium::Block, invalid},
        {"the folder's list running into the end",
         changed([&](std::vector<BYTE>& b) {
             // Both offsets at the folder's list, whose first item now reaches 2 bytes past the end.
             b.resize(itemAt);
             putUint(b, 8, folderAt);
             // Distance from the folder list to the cut end, plus 2. E.g. folderAt 20 and itemAt
             // 40 give 22, but only 20 bytes remain.
             UINT const reach = itemAt - folderAt + 2;
             b[folderAt] = static_cast<BYTE>(reach);
             b[folderAt + 1] = static_cast<BYTE>(reach >> 8);
         }),
         vxdrop::TestDataObject::Medium::Block, invalid},
        {"no memory block", {}, vxdrop::TestDataObject::Medium::NullHandle, S_OK},
        {"the well-formed list in a stream, not in memory", valid, vxdrop::TestDataObject::Medium::Stream,
         DV_E_TYMED},
        {"the well-formed list", valid, vxdrop::TestDataObject::Medium::Block, S_OK},
    };
    // A fresh data object per case, so call counts and held mediums start at zero.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        vxdrop::TestDataObject data;
        data.answer(c.bytes, c.medium);
        DWORD effect = DROPEFFECT_COPY;
        HRESULT const hr = target->Drop(&data, 0, POINT, &effect);
        EXPECT_EQ(hr, c.expected) << hex(hr);
        // Exactly one GetData per Drop, even when the data is refused.
        EXPECT_EQ(data.getDataCalls(), 1);
        // Every medium must come back through ReleaseStgMedium, whatever the result.
        EXPECT_EQ(data.mediumsHeld(), 0) << "the medium was not given back";
        EXPECT_TRUE(data.allUnlocked()) << "the block stays locked";
    }
    EXPECT_EQ(target->Release(), 0u);

    // Only the well-formed list started the main application.
    expectSameStarts(commandLines(app, 1),
                     {expectedCommandLine(app, std::wstring(PICTURES) + L"\\" + PICTURE_FILES[0])});
    EXPECT_TRUE(boxes.boxes().empty());
}

// ---- The clipboard format, registered once per load ----------------------------------------------
struct FormatRegistration {
    // A global, because the replacement for RegisterClipboardFormatW is a plain function with no
    // context.
    int calls = 0;
    bool fail = false;
} g_format;

// On failure it returns 0 with a last error set, as RegisterClipboardFormatW does.
UINT WINAPI countedRegisterFormat(LPCWSTR name)
{
    ++g_format.calls;
    if (g_format.fail) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return RegisterClipboardFormatW(name);
}

TEST_F(DravoloDrop, TheFormatIsRegisteredByTheFirstDropOnly)
{
    // Every GetData fails, so no drop launches anything. Only the format's registration and
    // GetData's count matter.
    vxdrop::TestDataObject data;
    data.failWith(DV_E_FORMATETC);
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "registration fails" : "registration succeeds");
        g_format = FormatRegistration{};
        g_format.fail = fail;
        // A fresh load each round, so the cached format starts empty.
        LoadedDravolo dravolo;
        ASSERT_TRUE(dravolo.ready());
        IDropTarget* const target = dravolo.dropTarget();
        ASSERT_NE(target, nullptr);
        // The data object is shared by both rounds, so its call count is measured from here.
        int const asked = data.getDataCalls();
        {
            vxtest::ImportPatch patch(dravolo.module(), "user32.dll", "RegisterClipboardFormatW",
                                      reinterpret_cast<void*>(countedRegisterFormat));
            ASSERT_TRUE(patch.active());
            DWORD effect = DROPEFFECT_COPY;
            HRESULT hr = target->Drop(&data, 0, POINT, &effect);
            // On failure, the expected result is the HRESULT form of the error
            // countedRegisterFormat set.
            EXPECT_EQ(hr, fail ? static_cast<HRESULT>(0x80070008) : DV_E_FORMATETC) << hex(hr);
            // Later drops use what the first one got, and after a failure they answer with the
            // thread's last error.
            SetLastError(ERROR_ACCESS_DENIED);
            // The failure case now expects the HRESULT form of ERROR_ACCESS_DENIED, set just
            // before.
            hr = target->Drop(&data, 0, POINT, &effect);
            EXPECT_EQ(hr, fail ? static_cast<HRESULT>(0x80070005) : DV_E_FORMATETC) << hex(hr);
            // With no last error, the failed-registration drop returns S_OK.
            SetLastError(ERROR_SUCCESS);
            hr = target->Drop(&data, 0, POINT, &effect);
            EXPECT_EQ(hr, fail ? S_OK : DV_E_FORMATETC) << hex(hr);
        }
        // Three drops, yet one registration.
        EXPECT_EQ(g_format.calls, 1);
        // After a failed registration, GetData is never reached.
        EXPECT_EQ(data.getDataCalls() - asked, fail ? 0 : 3);
        EXPECT_EQ(target->Release(), 0u);
    }
}

// ---- No memory for the strings of a launch --------------------------------------------------------
struct MemoryFault {
    size_t failingSize = 0;
    int failures = 0;
} g_memory;

// Fails only allocations of exactly the chosen size. All other sizes go to std::malloc.
void* __cdecl mallocFailingOneSize(size_t size)
{
    if (size == g_memory.failingSize) {
        ++g_memory.failures;
        return nullptr;
    }
    return std::malloc(size);
}

TEST_F(DravoloDrop, NoMemoryForTheLaunchIsEOutOfMemory)
{
    vxtest::StandInApp app;
    ASSERT_TRUE(app.ready());
    vxtest::MessageBoxWatcher boxes;
    LoadedDravolo dravolo;
    ASSERT_TRUE(dravolo.ready());
    IDropTarget* const target = dravolo.dropTarget();
    ASSERT_NE(target, nullptr);
    IDataObject* const data = pictures({PICTURE_FILES[0]});
    ASSERT_NE(data, nullptr);

    std::wstring const path = std::wstring(PICTURES) + L"\\" + PICTURE_FILES[0];
    // E.g. the path here is 47 characters, so argumentChars is 51 and the failing size is 102
    // bytes.
    size_t const argumentChars = 3 + path.size() + 1;                        // "/d ", the path, the end
    size_t const commandLineChars = app.path().size() + 2 + 1 + argumentChars;  // the quoted path, a space
    struct Case {
        char const* what;
        size_t failingSize;
    } const cases[] = {
        {"the argument string", argumentChars * sizeof(wchar_t)},
        {"the command line", commandLineChars * sizeof(wchar_t)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        g_memory = MemoryFault{c.failingSize, 0};
        // Patches the malloc that Dravolo imports, so only its allocations can fail.
        vxtest::ImportPatch patch(dravolo.module(), "msvcrt.dll", "malloc",
                                  reinterpret_cast<void*>(mallocFailingOneSize));
        ASSERT_TRUE(patch.active());
        DWORD effect = DROPEFFECT_COPY;
        HRESULT const hr = target->Drop(data, 0, POINT, &effect);
        EXPECT_EQ(hr, E_OUTOFMEMORY) << hex(hr);
        // At least one failure shows that an allocation of exactly that size was made.
        EXPECT_GE(g_memory.failures, 1) << "the allocation was not reached";
    }
    // With memory, the same drop starts the main application.
    DWORD effect = DROPEFFECT_COPY;
    // The patch's scope has ended, so malloc works again.
    HRESULT const hr = target->Drop(data, 0, POINT, &effect);
    EXPECT_EQ(hr, S_OK) << hex(hr);
    data->Release();
    EXPECT_EQ(target->Release(), 0u);

    expectSameStarts(commandLines(app, 1), {expectedCommandLine(app, path)});
    EXPECT_TRUE(boxes.boxes().empty());
}

}  // namespace

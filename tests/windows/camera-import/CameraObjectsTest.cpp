// The class factory and the event-callback object, called in this process as COM would call them.
#include <gtest/gtest.h>

#include <string>

#include "Allocations.h"
#include "CameraTestSupport.h"
#include "ClassFactory.h"
#include "EventCallback.h"
#include "Server.h"
#include "TestSupport.h"

namespace {

using vxtest::hex;

// A value no call under test writes, so finding it unchanged afterwards shows that an out pointer
// or slot was left untouched.
void* const SENTINEL = reinterpret_cast<void*>(static_cast<uintptr_t>(0xdeadbeef));
// IsBadWritePtr must see this slot as read-only: it lies in the program's constant data.
void* const READ_ONLY_SLOT = SENTINEL;

// An interface identifier that neither object offers, used to reach the E_NOINTERFACE path beyond
// the well-known interfaces.
GUID const OTHER_IID = {0x12345678, 0x9abc, 0xdef0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};

// A factory holding one reference, as COM holds it once the class object is registered.
IClassFactory* newFactory()
{
    auto* factory = new VX_ClassFactory;
    // A new factory's count starts at zero (one Release at the end of the first test returns 0),
    // so this AddRef gives it the single reference that each test finally releases.
    factory->AddRef();
    return factory;
}

TEST(ClassFactory, OffersItselfForIUnknownAndIClassFactoryOnly)
{
    IClassFactory* factory = newFactory();
    vxtest::expectInterfaces(factory, {
                                  {"IUnknown", IID_IUnknown, S_OK},
                                  {"IClassFactory", IID_IClassFactory, S_OK},
                                  {"IWiaEventCallback", IID_IWiaEventCallback, E_NOINTERFACE},
                                  {"another interface", OTHER_IID, E_NOINTERFACE},
                              });
    // Counted just before the last Release, so a drop of exactly one block shows that the factory
    // itself was freed and nothing else.
    long const blocks = vxtest::liveBlocksOfThisThread();
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(vxtest::liveBlocksOfThisThread(), blocks - 1) << "the last Release frees the factory";
}

TEST(ClassFactory, RefusesBadOutPointersAndAggregationWithoutWritingOrCounting)
{
    IClassFactory* factory = newFactory();
    // Snapshot of the live event-object count, so any object made and kept by a refused call shows
    // as a difference.
    LONG const live = VX_HelperRefCount::m_refCount;
    // The const_cast only makes the type fit; the slot still lies in constant data, and the check
    // after the four calls shows none of them wrote to it.
    void** const readOnly = const_cast<void**>(&READ_ONLY_SLOT);

    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, readOnly), E_POINTER);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IWiaEventCallback, nullptr), E_POINTER);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IWiaEventCallback, readOnly), E_POINTER);
    EXPECT_EQ(READ_ONLY_SLOT, SENTINEL);

    void* out = SENTINEL;
    // Passing an outer unknown asks for aggregation; any non-null pointer does, so the factory
    // itself serves as one.
    HRESULT const hr = factory->CreateInstance(factory, IID_IUnknown, &out);
    EXPECT_EQ(hr, CLASS_E_NOAGGREGATION) << hex(hr);
    EXPECT_EQ(out, SENTINEL);
    EXPECT_EQ(VX_HelperRefCount::m_refCount, live) << "no event object may have been made";
    // AddRef returning 2 proves the count is still 1 after all the refusals; the two Releases then
    // take it to 0 and free the factory.
    EXPECT_EQ(factory->AddRef(), 2u) << "none of these calls may change the factory's count";
    factory->Release();
    factory->Release();
}

TEST(ClassFactory, LockServerCountsLikeAReferenceButNeverFrees)
{
    IClassFactory* factory = newFactory();
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->AddRef(), 3u);
    EXPECT_EQ(factory->Release(), 2u);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    long const blocks = vxtest::liveBlocksOfThisThread();
    // The count went 1, 2 with LockServer(TRUE), 3 and back to 2 with AddRef and Release, and 1
    // with the first LockServer(FALSE); this call takes it to 0 without freeing anything.
    EXPECT_EQ(factory->LockServer(FALSE), S_OK) << "brings the count from 1 to 0";
    EXPECT_EQ(vxtest::liveBlocksOfThisThread(), blocks) << "LockServer freed the factory";
    // The factory still exists at count 0, so AddRef starts again from 1, and this Release, unlike
    // LockServer, frees it.
    EXPECT_EQ(factory->AddRef(), 1u);
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(vxtest::liveBlocksOfThisThread(), blocks - 1);
}

TEST(EventCallback, CreatedWithOneReferenceCountedLiveUntilTheLastRelease)
{
    IClassFactory* factory = newFactory();
    LONG const live = VX_HelperRefCount::m_refCount;
    long const blocks = vxtest::liveBlocksOfThisThread();
    void* out = SENTINEL;
    // A successful CreateInstance hands out the object holding one reference, which the AddRef
    // returning 2 below confirms.
    HRESULT hr = factory->CreateInstance(nullptr, IID_IWiaEventCallback, &out);
    ASSERT_EQ(hr, S_OK) << hex(hr);
    auto* callback = static_cast<IWiaEventCallback*>(out);
    EXPECT_EQ(VX_HelperRefCount::m_refCount, live + 1);

    vxtest::expectInterfaces(callback, {
                                   {"IUnknown", IID_IUnknown, S_OK},
                                   {"IWiaEventCallback", IID_IWiaEventCallback, S_OK},
                                   {"IClassFactory", IID_IClassFactory, E_NOINTERFACE},
                                   {"another interface", OTHER_IID, E_NOINTERFACE},
                               });
    EXPECT_EQ(callback->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    EXPECT_EQ(callback->AddRef(), 2u);
    EXPECT_EQ(callback->Release(), 1u);
    // AddRef and Release on a live object leave the live-object count alone; only destroying the
    // object lowers it.
    EXPECT_EQ(VX_HelperRefCount::m_refCount, live + 1);
    EXPECT_EQ(callback->Release(), 0u);
    EXPECT_EQ(VX_HelperRefCount::m_refCount, live);
    EXPECT_EQ(vxtest::liveBlocksOfThisThread(), blocks) << "the last Release frees the object";
    factory->Release();
}

TEST(EventCallback, CreateInstanceForUnofferedInterfaceOrWithoutMemoryLeavesNothingAlive)
{
    IClassFactory* factory = newFactory();
    LONG const live = VX_HelperRefCount::m_refCount;
    long const blocks = vxtest::liveBlocksOfThisThread();

    void* out = SENTINEL;
    // The factory makes an object, finds it lacks the interface and destroys it again, so out is
    // set to null and neither count changes.
    HRESULT hr = factory->CreateInstance(nullptr, IID_IClassFactory, &out);
    EXPECT_EQ(hr, E_NOINTERFACE) << hex(hr);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(VX_HelperRefCount::m_refCount, live);
    EXPECT_EQ(vxtest::liveBlocksOfThisThread(), blocks) << "the refused object was not freed";

    {
        // Fails only allocations of exactly the object's size while in scope; refused() being 1
        // shows the factory's own allocation was the one refused.
        vxtest::FailAllocationsOfSize failing(sizeof(VX_WiaEventCallback));
        out = SENTINEL;
        hr = factory->CreateInstance(nullptr, IID_IWiaEventCallback, &out);
        EXPECT_EQ(failing.refused(), 1);
    }
    EXPECT_EQ(hr, E_OUTOFMEMORY) << hex(hr);
    // Unlike the refused interface above, which writes null, a failed allocation leaves the out
    // pointer as it was.
    EXPECT_EQ(out, SENTINEL);
    EXPECT_EQ(VX_HelperRefCount::m_refCount, live);
    factory->Release();
}

TEST(Lifetime, OnlyTheFallToZeroPostsTheSemaphore)
{
    // The semaphore is posted when the live-object count falls to zero, so this test needs no
    // semaphore yet and no objects alive.
    ASSERT_EQ(helperSemaphore, nullptr);
    ASSERT_EQ(VX_HelperRefCount::m_refCount, 0);
    createHelperSemaphore();
    ASSERT_NE(helperSemaphore, nullptr);
    IClassFactory* factory = newFactory();

    IUnknown* first = nullptr;
    IUnknown* second = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IWiaEventCallback, reinterpret_cast<void**>(&first)), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&second)), S_OK);
    first->Release();
    // Releasing the first object takes the count from 2 to 1, which must not post; a zero-timeout
    // wait returns WAIT_TIMEOUT at once.
    EXPECT_EQ(WaitForSingleObject(helperSemaphore, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "posted while an object was still alive";
    second->Release();
    // The successful wait also consumes the post, so the next fall to zero starts from an unposted
    // semaphore.
    EXPECT_EQ(WaitForSingleObject(helperSemaphore, 0), WAIT_OBJECT_0) << "not posted when the last object went";

    // A refused interface makes and destroys an object: that, too, is a fall to zero.
    void* out = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, OTHER_IID, &out), E_NOINTERFACE);
    // Consumes the post from the refused interface, then closes the handle and clears
    // helperSemaphore, as the next check expects.
    waitHelperSemaphore();
    EXPECT_EQ(helperSemaphore, nullptr) << "the closed handle must not stay behind";
    factory->Release();
}

// ---- Falls to zero that the one wait of the server does not expect --------------------------

void makeAndReleaseEventObject(IClassFactory* factory)
{
    IUnknown* object = nullptr;
    if (factory->CreateInstance(nullptr, IID_IWiaEventCallback, reinterpret_cast<void**>(&object)) == S_OK)
        object->Release();
}

// Two falls to zero with no wait between them; the test below expects the second post to fail with
// ERROR_TOO_MANY_POSTS, so the line after them is never written.
VX_CHILD_SCENARIO(secondFallWhilePostPending)
{
    createHelperSemaphore();
    IClassFactory* factory = newFactory();
    makeAndReleaseEventObject(factory);
    makeAndReleaseEventObject(factory);
    vxtest::say("still running after the second fall");
    return 0;
}

// The wait closes the semaphore after the first fall; the test below expects the second fall to
// post nothing and the process to run on to its line and status 0.
VX_CHILD_SCENARIO(fallAfterTheSemaphoreClosed)
{
    createHelperSemaphore();
    IClassFactory* factory = newFactory();
    makeAndReleaseEventObject(factory);
    waitHelperSemaphore();
    makeAndReleaseEventObject(factory);
    vxtest::say("still running after the late fall");
    return 0;
}

TEST(Lifetime, SecondFallWhileThePostIsPendingIsFatal)
{
    vxtest::ChildProcess child;
    ASSERT_TRUE(child.start(vxtest::childScenarioCommandLine("secondFallWhilePostPending")));
    std::optional<vxtest::MessageBoxInfo> box = vxtest::takeMessageBox(child.pid(), 10000);
    DWORD status = 0xdeadbeef;
    ASSERT_TRUE(child.wait(10000, &status));
    ASSERT_TRUE(box.has_value()) << "no box; output: " << child.out();
    EXPECT_EQ(box->text, vxtest::failedText(L"ReleaseSemaphore", ERROR_TOO_MANY_POSTS));
    EXPECT_EQ(status, static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    // Empty output shows the child ended inside the failing release, before the scenario's closing
    // line.
    EXPECT_EQ(child.out(), "");
}

TEST(Lifetime, FallAfterTheSemaphoreWasClosedPostsNothing)
{
    vxtest::ChildProcess child;
    ASSERT_TRUE(child.start(vxtest::childScenarioCommandLine("fallAfterTheSemaphoreClosed")));
    vxtest::MessageBoxWatcher watcher(child.pid());
    DWORD status = 0xdeadbeef;
    ASSERT_TRUE(child.wait(10000, &status));
    std::vector<vxtest::MessageBoxInfo> boxes = watcher.boxes();
    // The text of the first box, if any, is printed in the failure message to show what was
    // reported.
    EXPECT_TRUE(boxes.empty()) << vxtest::narrow(boxes.empty() ? L"" : boxes[0].text);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(child.out(), "still running after the late fall\n");
}

// ---- What ImageEventCallback reads and what it does without memory ------------------------
// getAppPath keeps the first path it reads for the life of the process: every launch made in
// this test process uses the default stand-in folder.

TEST(EventCallback, NullArgumentsOutOfMemoryAndTheUnreadEventType)
{
    vxtest::StandInApp app;
    ASSERT_TRUE(app.ready());
    IClassFactory* factory = newFactory();
    IWiaEventCallback* callback = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IWiaEventCallback, reinterpret_cast<void**>(&callback)), S_OK);
    factory->Release();

    BSTR const id = SysAllocString(L"usb#vid_04a9&pid_3218");
    ULONG eventType = 0xdeadbeef;
    // Null GUID: not the device-connected event.
    HRESULT hr = callback->ImageEventCallback(nullptr, nullptr, id, nullptr, 2, nullptr, &eventType, 0);
    EXPECT_EQ(hr, S_OK) << hex(hr);
    EXPECT_TRUE(app.launches(1, 300).empty());

    // Built as the callback builds them: for the 21-character identifier the arguments are 24
    // characters, so the first case fails allocations of (24 + 1) * 2 = 50 bytes.
    std::wstring const arguments = std::wstring(L"/c ") + id;
    std::wstring const commandLine = L"\"" + app.path() + L"\" " + arguments;
    struct Case {
        char const* name;
        size_t failingBytes;
    } const cases[] = {
        {"argument string", (arguments.size() + 1) * sizeof(wchar_t)},
        {"command line in launchApp", (commandLine.size() + 1) * sizeof(wchar_t)},
    };
    for (Case const& c : cases) {
        long const blocks = vxtest::liveBlocksOfThisThread();
        vxtest::FailAllocationsOfSize failing(c.failingBytes);
        // The out-of-memory case must come back as E_OUTOFMEMORY; an exception leaving a COM
        // method is counted as a failure and the case skipped.
        try {
            hr = callback->ImageEventCallback(&WIA_EVENT_DEVICE_CONNECTED, nullptr, id, nullptr, 0, nullptr, nullptr, 0);
        } catch (...) {
            ADD_FAILURE() << c.name << ": an exception left ImageEventCallback";
            continue;
        }
        EXPECT_EQ(failing.refused(), 1) << c.name << ": the allocation has another size";
        EXPECT_EQ(hr, E_OUTOFMEMORY) << c.name << ": " << hex(hr);
        // An unchanged block count shows that whatever was allocated before the refused allocation
        // was freed on the way out.
        EXPECT_EQ(vxtest::liveBlocksOfThisThread(), blocks) << c.name << ": something stayed allocated";
    }
    EXPECT_TRUE(app.launches(1, 300).empty());

    // A null BSTR is the empty identifier; the event type is neither read nor written.
    hr = callback->ImageEventCallback(&WIA_EVENT_DEVICE_CONNECTED, nullptr, nullptr, nullptr, 2, nullptr, &eventType,
                                      0);
    EXPECT_EQ(hr, S_OK) << hex(hr);
    // Still the sentinel after both calls, so neither read nor wrote the event type.
    EXPECT_EQ(eventType, 0xdeadbeefu);
    std::vector<vxtest::Launch> launches = app.launches(1);
    ASSERT_EQ(launches.size(), 1u);
    // A null identifier yields arguments of just "/c ", so the command line ends with the space
    // after it.
    EXPECT_EQ(launches[0].commandLine, L"\"" + app.path() + L"\" /c ");

    SysFreeString(id);
    // The factory was released early, so this single Release drops the callback's only reference
    // and returns 0.
    EXPECT_EQ(callback->Release(), 0u);
}

}  // namespace

// The COM rules a caller of Dravolo can see: refusals and their order, the objects' counts, drag
// feedback, and DllCanUnloadNow through the lifetimes of factories and drop targets.
#include <windows.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "Dravolo.h"

using vxtest::hex;
using vxdrop::LoadedDravolo;

namespace {

// Written into out-slots beforehand, so a test can tell whether a call wrote them.
void* const SENTINEL = reinterpret_cast<void*>(static_cast<uintptr_t>(0xdeadbeef));
// A class id different from AP_CLSID, used for the refusals of unknown classes.
CLSID const OTHER_CLSID = {0xA3CC6653, 0xE3C3, 0x46A7, {0x9B, 0x6E, 0x75, 0xC7, 0xEC, 0x24, 0x2E, 0xE7}};

// A pointer-sized slot in a read-only page: IsBadWritePtr reports it, and a write would crash.
class ReadOnlySlot {
public:
    ReadOnlySlot()
    {
        // The page is made writable first, so the sentinel can be stored before VirtualProtect
        // makes it read-only.
        m_page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        *static_cast<void**>(m_page) = SENTINEL;
        DWORD old;
        VirtualProtect(m_page, 4096, PAGE_READONLY, &old);
    }
    ~ReadOnlySlot() { VirtualFree(m_page, 0, MEM_RELEASE); }
    ReadOnlySlot(ReadOnlySlot const&) = delete;
    ReadOnlySlot& operator=(ReadOnlySlot const&) = delete;
    void** get() const { return static_cast<void**>(m_page); }

private:
    void* m_page;
};

// The three kinds of out-pointer a case passes: a writable local, null, or the read-only slot.
enum class Out { Writable, Null, ReadOnly };

class DravoloCom : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(vxdrop::install()); }
};

// The expected order: an unknown class is refused before the out-pointer is looked at. For the
// known class, a null or read-only slot gives E_POINTER. Only an unsupported interface gets past
// both checks and gives E_NOINTERFACE.
TEST_F(DravoloCom, DllGetClassObjectRefusesInOrder)
{
    LoadedDravolo dravolo;
    ASSERT_TRUE(dravolo.ready());
    ReadOnlySlot readOnly;
    struct Case {
        char const* what;
        CLSID const* clsid;
        IID const* iid;
        Out out;
        HRESULT expected;
    } const cases[] = {
        {"other class", &OTHER_CLSID, &IID_IClassFactory, Out::Writable, CLASS_E_CLASSNOTAVAILABLE},
        {"other class, no out-pointer", &OTHER_CLSID, &IID_IClassFactory, Out::Null, CLASS_E_CLASSNOTAVAILABLE},
        {"other class, read-only out-pointer", &OTHER_CLSID, &IID_IUnknown, Out::ReadOnly, CLASS_E_CLASSNOTAVAILABLE},
        {"no out-pointer", &vxdrop::AP_CLSID, &IID_IClassFactory, Out::Null, E_POINTER},
        {"read-only out-pointer", &vxdrop::AP_CLSID, &IID_IClassFactory, Out::ReadOnly, E_POINTER},
        {"drop target from the class object", &vxdrop::AP_CLSID, &IID_IDropTarget, Out::Writable, E_NOINTERFACE},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        void* out = SENTINEL;
        void** slot = c.out == Out::Writable ? &out : c.out == Out::Null ? nullptr : readOnly.get();
        HRESULT const hr = dravolo.getClassObject(*c.clsid, *c.iid, slot);
        EXPECT_EQ(hr, c.expected) << hex(hr);
        if (c.out == Out::Writable) {
            // Only the E_NOINTERFACE refusal sets the slot to null; the others leave the sentinel.
            EXPECT_EQ(out, c.expected == E_NOINTERFACE ? nullptr : SENTINEL);
        }
        // The read-only slot must still hold the sentinel; an attempted write there would have
        // crashed.
        EXPECT_EQ(*readOnly.get(), SENTINEL);
        EXPECT_EQ(dravolo.canUnloadNow(), S_OK) << "a refused call left an object alive";
    }
}

TEST_F(DravoloCom, EveryClassObjectIsNewAndCountsAsLive)
{
    LoadedDravolo dravolo;
    ASSERT_TRUE(dravolo.ready());
    EXPECT_EQ(dravolo.canUnloadNow(), S_OK);

    IUnknown* first = nullptr;
    IClassFactory* second = nullptr;
    // Asks for the factory once as IUnknown and once as IClassFactory, and each call must return a
    // new object.
    HRESULT hr = dravolo.getClassObject(vxdrop::AP_CLSID, IID_IUnknown, reinterpret_cast<void**>(&first));
    ASSERT_EQ(hr, S_OK) << hex(hr);
    hr = dravolo.getClassObject(vxdrop::AP_CLSID, IID_IClassFactory, reinterpret_cast<void**>(&second));
    ASSERT_EQ(hr, S_OK) << hex(hr);
    EXPECT_NE(static_cast<void*>(first), static_cast<void*>(second));
    EXPECT_EQ(dravolo.canUnloadNow(), S_FALSE);

    // The factory answers for itself only.
    vxtest::expectInterfaces(first, {
                                        {"IClassFactory", IID_IClassFactory, S_OK},
                                        {"IDropTarget", IID_IDropTarget, E_NOINTERFACE},
                                    });
    hr = first->QueryInterface(IID_IUnknown, nullptr);
    EXPECT_EQ(hr, E_POINTER) << hex(hr);

    // Each Release reaching 0 shows each factory started with one reference, and the module stays
    // busy until the last one goes.
    EXPECT_EQ(first->Release(), 0u);
    EXPECT_EQ(dravolo.canUnloadNow(), S_FALSE);
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_EQ(dravolo.canUnloadNow(), S_OK);
}

// The expected order: a bad out-pointer beats aggregation, aggregation beats the interface check,
// and the factory makes only IDropTarget. Unlike DllGetClassObject, no refusal writes the
// out-pointer, not even to null.
TEST_F(DravoloCom, CreateInstanceRefusesInOrderAndMakesNothing)
{
    LoadedDravolo dravolo;
    ASSERT_TRUE(dravolo.ready());
    IClassFactory* const factory = dravolo.factory();
    ASSERT_NE(factory, nullptr);
    ReadOnlySlot readOnly;
    IUnknown* const outer = factory;  // any object will do: it must not be used
    struct Case {
        char const* what;
        IUnknown* outer;
        IID const* iid;
        Out out;
        HRESULT expected;
    } const cases[] = {
        {"outer object and no out-pointer", outer, &IID_IUnknown, Out::Null, E_POINTER},
        {"outer object and a read-only out-pointer", outer, &IID_IDropTarget, Out::ReadOnly, E_POINTER},
        {"outer object", outer, &IID_IUnknown, Out::Writable, CLASS_E_NOAGGREGATION},
        {"outer object, drop target", outer, &IID_IDropTarget, Out::Writable, CLASS_E_NOAGGREGATION},
        {"IUnknown", nullptr, &IID_IUnknown, Out::Writable, E_NOINTERFACE},
        {"IClassFactory", nullptr, &IID_IClassFactory, Out::Writable, E_NOINTERFACE},
        {"drop target, no out-pointer", nullptr, &IID_IDropTarget, Out::Null, E_POINTER},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        void* out = SENTINEL;
        void** slot = c.out == Out::Writable ? &out : c.out == Out::Null ? nullptr : readOnly.get();
        HRESULT const hr = factory->CreateInstance(c.outer, *c.iid, slot);
        EXPECT_EQ(hr, c.expected) << hex(hr);
        EXPECT_EQ(out, SENTINEL) << "the out-pointer was written";
    }
    // Only the factory was ever alive.
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(dravolo.canUnloadNow(), S_OK);
}

TEST_F(DravoloCom, DropTargetCountsItsReferences)
{
    LoadedDravolo dravolo;
    ASSERT_TRUE(dravolo.ready());
    IClassFactory* const factory = dravolo.factory();
    ASSERT_NE(factory, nullptr);
    IDropTarget* target = nullptr;
    HRESULT hr = factory->CreateInstance(nullptr, IID_IDropTarget, reinterpret_cast<void**>(&target));
    ASSERT_EQ(hr, S_OK) << hex(hr);
    // The drop target holds nothing of the factory.
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(dravolo.canUnloadNow(), S_FALSE);

    vxtest::expectInterfaces(target, {
                                         {"IUnknown", IID_IUnknown, S_OK},
                                         {"IClassFactory", IID_IClassFactory, E_NOINTERFACE},
                                     });
    hr = target->QueryInterface(IID_IDropTarget, nullptr);
    EXPECT_EQ(hr, E_POINTER) << hex(hr);

    // A new target starts at one reference, so AddRef gives 2.
    EXPECT_EQ(target->AddRef(), 2u);
    EXPECT_EQ(target->Release(), 1u);
    EXPECT_EQ(dravolo.canUnloadNow(), S_FALSE);
    EXPECT_EQ(target->Release(), 0u);
    EXPECT_EQ(dravolo.canUnloadNow(), S_OK);
}

TEST_F(DravoloCom, LockServerKeepsTheFactoryAliveButNeverDestroysIt)
{
    LoadedDravolo dravolo;
    ASSERT_TRUE(dravolo.ready());
    IClassFactory* const factory = dravolo.factory();
    ASSERT_NE(factory, nullptr);

    // The lock counts as a reference: Release afterwards returns 1, not 0.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->Release(), 1u) << "the lock holds the factory";
    EXPECT_EQ(dravolo.canUnloadNow(), S_FALSE);

    // Unlocking brings the count to 0 without destroying the factory: it can still be used.
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    // Unlocking drops the count to 0, yet the module stays busy because the factory still exists.
    // A later AddRef to 1 and Release to 0 is what destroys it.
    EXPECT_EQ(dravolo.canUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->AddRef(), 1u);
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(dravolo.canUnloadNow(), S_OK);
}

TEST_F(DravoloCom, DragFeedbackIsAlwaysCopy)
{
    LoadedDravolo dravolo;
    ASSERT_TRUE(dravolo.ready());
    IDropTarget* const target = dravolo.dropTarget();
    ASSERT_NE(target, nullptr);
    struct Case {
        DWORD offered;
        DWORD keys;
    } const cases[] = {
        {DROPEFFECT_MOVE, 0},
        {DROPEFFECT_LINK, MK_SHIFT | MK_CONTROL},
        {DROPEFFECT_NONE, MK_LBUTTON},
        {DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK, MK_RBUTTON},
        {0xdeadbeef, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(hex(static_cast<long>(c.offered)));
        POINTL const point = {-5, 7};
        DWORD effect = c.offered;
        // A null data object is accepted, and the effect comes back as COPY whatever was offered
        // and whichever keys were held, unknown bits included.
        HRESULT hr = target->DragEnter(nullptr, c.keys, point, &effect);
        EXPECT_EQ(hr, S_OK) << hex(hr);
        EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_COPY));
        effect = c.offered;
        hr = target->DragOver(c.keys, point, &effect);
        EXPECT_EQ(hr, S_OK) << hex(hr);
        EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_COPY));
        hr = target->DragLeave();
        EXPECT_EQ(hr, S_OK) << hex(hr);
    }
    // Returning 0 shows dropTarget() handed over the only reference.
    EXPECT_EQ(target->Release(), 0u);
}

// Apartments of the Shell's process make and release objects at the same moment; the live count
// they share must come back to zero.
TEST_F(DravoloCom, ApartmentsMakingObjectsAtOnceLeaveNothingCounted)
{
    LoadedDravolo dravolo;
    ASSERT_TRUE(dravolo.ready());
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 20000;
    // Each thread counts itself ready once its apartment exists, then spins until all are ready,
    // so the 8 × 20000 rounds of all threads overlap.
    std::atomic<int> waiting{THREADS};
    std::atomic<int> failures{0};
    std::atomic<long> lastFailure{S_OK};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            vxtest::ComApartment apartment(COINIT_APARTMENTTHREADED);
            // A failed apartment is recorded but the thread still runs its rounds, so it still
            // reaches the barrier.
            if (FAILED(apartment.result())) {
                ++failures;
                lastFailure = apartment.result();
            }
            --waiting;
            while (waiting.load() > 0)
                std::this_thread::yield();
            for (int round = 0; round < ROUNDS; ++round) {
                IClassFactory* factory = nullptr;
                HRESULT hr = dravolo.getClassObject(vxdrop::AP_CLSID, IID_IClassFactory,
                                                    reinterpret_cast<void**>(&factory));
                IDropTarget* target = nullptr;
                // A target is requested only when a factory was obtained. The factory is released
                // first, which works because the target holds nothing of it.
                if (SUCCEEDED(hr))
                    hr = factory->CreateInstance(nullptr, IID_IDropTarget, reinterpret_cast<void**>(&target));
                if (FAILED(hr)) {
                    ++failures;
                    lastFailure = hr;
                }
                if (factory)
                    factory->Release();
                if (target)
                    target->Release();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0) << "last failure " << hex(lastFailure.load());
    // Every object made in every apartment has been released, so the shared count must be back at
    // zero.
    EXPECT_EQ(dravolo.canUnloadNow(), S_OK);
}

// The next allocation of the library fails; later ones (the runtime's own, for the exception
// that its operator new may throw and catch) succeed.
bool g_failNextAllocation = false;

// Fails one call and clears the flag, so the runtime's own allocations after it, such as the one
// for a thrown exception, succeed.
void* __cdecl failNextAllocation(size_t size)
{
    if (g_failNextAllocation) {
        g_failNextAllocation = false;
        return nullptr;
    }
    return std::malloc(size);
}

TEST_F(DravoloCom, NoMemoryForAnObjectIsEOutOfMemory)
{
    LoadedDravolo dravolo;
    ASSERT_TRUE(dravolo.ready());
    IClassFactory* const factory = dravolo.factory();
    ASSERT_NE(factory, nullptr);
    {
        // Replaces only the library's import of malloc, and only until the patch leaves this
        // scope.
        vxtest::ImportPatch patch(dravolo.module(), "msvcrt.dll", "malloc", reinterpret_cast<void*>(failNextAllocation));
        ASSERT_TRUE(patch.active());

        void* out = SENTINEL;
        g_failNextAllocation = true;
        HRESULT hr = dravolo.getClassObject(vxdrop::AP_CLSID, IID_IClassFactory, &out);
        EXPECT_EQ(hr, E_OUTOFMEMORY) << hex(hr);
        // DllGetClassObject nulls the out-pointer on E_OUTOFMEMORY, while CreateInstance below
        // leaves it untouched.
        EXPECT_EQ(out, nullptr);
        // The cleared flag proves the library did call malloc, so the error came from the failed
        // allocation.
        EXPECT_FALSE(g_failNextAllocation) << "no allocation was made";

        out = SENTINEL;
        g_failNextAllocation = true;
        hr = factory->CreateInstance(nullptr, IID_IDropTarget, &out);
        EXPECT_EQ(hr, E_OUTOFMEMORY) << hex(hr);
        EXPECT_EQ(out, SENTINEL);
        EXPECT_FALSE(g_failNextAllocation) << "no allocation was made";
    }
    EXPECT_EQ(factory->Release(), 0u);
    // Only the factory fetched before the patch is still alive; releasing it must bring the count
    // to zero.
    EXPECT_EQ(dravolo.canUnloadNow(), S_OK) << "a failed allocation was counted";
}

}  // namespace

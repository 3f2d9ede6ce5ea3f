#include "Server.h"

#include <new>

#include "ClassFactory.h"
#include "Options.h"
#include "UI.h"

// {E63C5296-745B-4BAB-B5EB-A350D2D4EDD1}
CLSID const VX_WIA_GUID = {0xE63C5296, 0x745B, 0x4BAB, {0xB5, 0xEB, 0xA3, 0x50, 0xD2, 0xD4, 0xED, 0xD1}};

HANDLE helperSemaphore = nullptr;
LONG volatile VX_HelperRefCount::m_refCount = 0;

namespace {

// A client that still holds the class factory may make and release one more object while the
// main thread shuts down. The main thread takes the handle out of helperSemaphore under this lock
// before closing it, and a fall to zero posts under it, so no post ever reaches a closed handle.
SRWLOCK helperSemaphoreLock = SRWLOCK_INIT;

}  // namespace

void createHelperSemaphore()
{
    HANDLE const semaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    if (semaphore == nullptr)
        VX_fatal(L"CreateSemaphore", GetLastError(), 0);
    helperSemaphore = semaphore;
}

void waitHelperSemaphore()
{
    if (WaitForSingleObject(helperSemaphore, INFINITE) == WAIT_FAILED)
        VX_fatal(L"WaitForSingleObject", GetLastError(), 0);
    AcquireSRWLockExclusive(&helperSemaphoreLock);
    HANDLE const semaphore = helperSemaphore;
    helperSemaphore = nullptr;
    ReleaseSRWLockExclusive(&helperSemaphoreLock);
    CloseHandle(semaphore);
}

VX_HelperRefCount::VX_HelperRefCount()
{
    InterlockedIncrement(&m_refCount);
}

VX_HelperRefCount::~VX_HelperRefCount()
{
    if (InterlockedDecrement(&m_refCount) != 0)
        return;
    // Held while a failed post ends the process, so the main thread cannot finish a normal
    // shutdown (and exit 0) underneath the failure report.
    AcquireSRWLockShared(&helperSemaphoreLock);
    if (helperSemaphore != nullptr && !ReleaseSemaphore(helperSemaphore, 1, nullptr))
        VX_fatal(L"ReleaseSemaphore", GetLastError(), 0);
    ReleaseSRWLockShared(&helperSemaphoreLock);
}

int runEventServer()
{
    HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(result))
        VX_fatal(L"CoInitializeEx", static_cast<unsigned long>(result), 0);

    parseOptions();

    // COM holds the factory's references from registration on; this function keeps none.
    VX_ClassFactory* const factory = new (std::nothrow) VX_ClassFactory;
    if (factory == nullptr)
        VX_fatal(L"Create ClassFactory", static_cast<unsigned long>(E_OUTOFMEMORY), 0);

    // The semaphore must exist before a client can reach the factory and release an object.
    createHelperSemaphore();

    DWORD cookie = 0;
    result = CoRegisterClassObject(VX_WIA_GUID, factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie);
    if (FAILED(result))
        VX_fatal(L"CoRegisterClassObject", static_cast<unsigned long>(result), 0);

    waitHelperSemaphore();

    result = CoRevokeClassObject(cookie);
    if (FAILED(result))
        VX_fatal(L"CoRevokeClassObject", static_cast<unsigned long>(result), 0);

    CoUninitialize();
    return 0;
}

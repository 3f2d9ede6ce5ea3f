#pragma once
// The event server's class identity and its lifetime: the process serves until the last
// event-callback object is gone.
#include <windows.h>

// The class COM starts this program for; its registry entries name the same CLSID.
extern CLSID const VX_WIA_GUID;

// Posted once when the count of live event-callback objects falls to zero; the main thread waits
// for it. NULL before createHelperSemaphore and again once waitHelperSemaphore has closed it.
extern HANDLE helperSemaphore;

// Creates helperSemaphore (unnamed, initial count 0, maximum 1); fatal on failure.
void createHelperSemaphore();
// Blocks until helperSemaphore is posted, then closes it; fatal when the wait fails.
void waitHelperSemaphore();

// Counts the live event-callback objects: an empty base whose construction raises the count and
// whose destruction lowers it, posting helperSemaphore when the count falls to zero.
class VX_HelperRefCount {
public:
    VX_HelperRefCount();
    ~VX_HelperRefCount();

    static LONG volatile m_refCount;
};

// The server run: publishes the class object, serves until the live count falls to zero, then
// shuts down. Returns the process's exit status (0); every failure ends the process instead.
int runEventServer();

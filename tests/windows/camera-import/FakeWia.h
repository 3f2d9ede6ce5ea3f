#pragma once
// What the stand-in WIA device manager (FakeWiaDevMgr.exe) and the stand-in WIA service
// (SimulateCamera.exe) share with the tests: where the stand-in keeps its state, in the registry
// of the prefix (HKEY_CURRENT_USER), so that tests and scripts can read and prepare it.
//
//   <FAKE_WIA_KEY>\Calls\0001, 0002, ...   one key per RegisterEventCallbackCLSID call, in order:
//       Flags (REG_DWORD), Event, CLSID (REG_SZ, registry form of the GUID), and, each absent when
//       the caller passed a null BSTR: DeviceID, Name, Description, Icon (REG_SZ)
//   <FAKE_WIA_KEY>\Handlers\<event>\<CLSID>  the registrations in force, as WIA keeps them:
//       Name, Description, Icon, DeviceID (REG_SZ, absent for null)
//   <FAKE_WIA_KEY>  Result (REG_DWORD): when present, the HRESULT that RegisterEventCallbackCLSID
//       returns (after recording the call and without changing the registrations)
//   <FAKE_WIA_KEY>  SavedAppID (REG_SZ): the device manager's AppID value, set aside by /install
#include <windows.h>

namespace fakewia {

wchar_t const FAKE_WIA_KEY[] = L"Software\\Zorvim Tests\\Fake WIA";
wchar_t const CALLS_KEY[] = L"Software\\Zorvim Tests\\Fake WIA\\Calls";
wchar_t const HANDLERS_KEY[] = L"Software\\Zorvim Tests\\Fake WIA\\Handlers";

wchar_t const FLAGS_VALUE[] = L"Flags";
wchar_t const EVENT_VALUE[] = L"Event";
wchar_t const CLSID_VALUE[] = L"CLSID";
wchar_t const DEVICE_ID_VALUE[] = L"DeviceID";
wchar_t const NAME_VALUE[] = L"Name";
wchar_t const DESCRIPTION_VALUE[] = L"Description";
wchar_t const ICON_VALUE[] = L"Icon";
wchar_t const RESULT_VALUE[] = L"Result";
wchar_t const SAVED_APPID_VALUE[] = L"SavedAppID";

// The WIA device manager's class key (HKEY_LOCAL_MACHINE); /install names the stand-in in it.
wchar_t const DEVICE_MANAGER_KEY[] = L"SOFTWARE\\Classes\\CLSID\\{A1F4E726-8CF1-11D1-BF92-0060081ED811}";
wchar_t const DEVICE_MANAGER_SERVER_KEY[] =
    L"SOFTWARE\\Classes\\CLSID\\{A1F4E726-8CF1-11D1-BF92-0060081ED811}\\LocalServer32";
wchar_t const APPID_VALUE[] = L"AppID";

// Flags of RegisterEventCallbackCLSID.
constexpr LONG REGISTER_EVENT_CALLBACK = 1;
constexpr LONG UNREGISTER_EVENT_CALLBACK = 2;

}  // namespace fakewia

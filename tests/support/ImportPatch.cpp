/*
 * Redirects one imported function of a loaded module by rewriting that module's import address
 * table, and ImportPatch undoes the change when it is destroyed. patchImport walks from the module
 * base through the DOS and NT headers to the import descriptors, matches the DLL name without case
 * and the function name exactly, and overwrites every matching slot. The constructor keeps the
 * first address it replaced, and the destructor writes that address back through the same walk.
 */
#include "TestSupport.h"

#include <cstring>

namespace vxtest {

namespace {

bool writeSlot(void** slot, void* value)
{
    DWORD oldProtection = 0;
    // The import table may sit on a read-only page, so the page is made writable just for this
    // store and then given back its old protection.
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &oldProtection))
        return false;
    *slot = value;
    VirtualProtect(slot, sizeof *slot, oldProtection, &oldProtection);
    FlushInstructionCache(GetCurrentProcess(), slot, sizeof *slot);
    return true;
}

}  // namespace

void* patchImport(HMODULE module, char const* dll, char const* function, void* replacement)
{
    if (!module)
        return nullptr;
    auto* base = reinterpret_cast<BYTE*>(module);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE)
        return nullptr;
    // IMAGE_NT_HEADERS and IMAGE_THUNK_DATA are the 32- or 64-bit forms, as this build is.
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    IMAGE_DATA_DIRECTORY const& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // A module without imports has an empty import directory; nullptr then tells the caller that
    // nothing was patched.
    if (directory.VirtualAddress == 0 || directory.Size == 0)
        return nullptr;

    void* previous = nullptr;
    for (auto* descriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         descriptor->Name != 0; ++descriptor) {
        if (lstrcmpiA(reinterpret_cast<char const*>(base + descriptor->Name), dll) != 0)
            continue;
        // Names come from the lookup table: the address table holds addresses once bound.
        if (descriptor->OriginalFirstThunk == 0)
            continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // Imports by ordinal carry no name, so they can never match.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<char const*>(byName->Name), function) != 0)
                continue;
            auto** slot = reinterpret_cast<void**>(&slots->u1.Function);
            void* current = *slot;
            // Every matching slot, in every descriptor for the DLL, is rewritten, but only the
            // first old address is returned. nullptr means no slot matched or none could be
            // written.
            if (writeSlot(slot, replacement) && !previous)
                previous = current;
        }
    }
    return previous;
}

ImportPatch::ImportPatch(HMODULE module, char const* dll, char const* function, void* replacement)
    : m_module(module), m_dll(dll), m_function(function),
      m_previous(patchImport(module, dll, function, replacement))
{
}

ImportPatch::~ImportPatch()
{
    // A null m_previous means the constructor changed nothing, so there is nothing to restore.
    if (m_previous)
        patchImport(m_module, m_dll, m_function, m_previous);
}

}  // namespace vxtest

/*
 * On Windows, finds the slot in this program's import address table for a named function of a
 * named module, writes a replacement there and writes the saved original back when the ImportSwap
 * ends. FindSlot reads the main executable's headers to reach its import descriptors and matches
 * the module name without regard to case. It then walks the name table and the address table side
 * by side until the function name matches. WriteSlot lifts the page's write protection around each
 * store.
 */
#ifdef _WIN32

#include "import_swap.h"

#include <cstdint>
#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace vtest {

namespace {

// The import slot through which this program calls `function` of `module`, or null.
void** FindSlot(const char* module, const char* function)
{
    auto* const base = reinterpret_cast<unsigned char*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // A program with no import directory has no slot to swap.
    if (imports.VirtualAddress == 0)
        return nullptr;
    for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         entry->Name != 0; ++entry)
    {
        if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), module) != 0)
            continue;
        // The names are read from the lookup table, as the bound table holds addresses by now.
        const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(
            base + (entry->OriginalFirstThunk != 0 ? entry->OriginalFirstThunk : entry->FirstThunk));
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots)
        {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0)
                return reinterpret_cast<void**>(&slots->u1.Function);
        }
    }
    return nullptr;
}

void WriteSlot(void** slot, void* value)
{
    DWORD protection = 0;
    // The page's old protection is kept so it can be put back after the write.
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
    *slot = value;
    VirtualProtect(slot, sizeof *slot, protection, &protection);
}

} // namespace

ImportSwap::ImportSwap(const char* module, const char* function, void* replacement)
    : m_slot(FindSlot(module, function))
{
    // With no slot found nothing is written, and the destructor leaves the table alone.
    if (m_slot == nullptr)
        return;
    m_original = *m_slot;
    WriteSlot(m_slot, replacement);
}

ImportSwap::~ImportSwap()
{
    if (m_slot != nullptr)
        WriteSlot(m_slot, m_original);
}

} // namespace vtest

#endif

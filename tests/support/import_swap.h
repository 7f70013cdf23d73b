// Windows: replaces a system function for this test program, for as long as the swap lives, so that
// a test can make a call fail or answer as it would on another file system. The calls of the
// program's own code (the library linked into it included) go through its import table; the
// swap writes the replacement into that table's slot, and puts the original back when it ends.
#pragma once

#ifdef _WIN32

namespace vtest {

class ImportSwap
{
public:
    // `module` as the import table names it ("KERNEL32.dll", "ADVAPI32.dll"; case does not count).
    // Ok() is false when the program imports no such function from there.
    template <typename Function>
    ImportSwap(const char* module, const char* function, Function replacement, Function& original)
        : ImportSwap(module, function, reinterpret_cast<void*>(replacement))
    {
        original = reinterpret_cast<Function>(m_original);
    }
    ~ImportSwap();
    ImportSwap(const ImportSwap&) = delete;
    ImportSwap& operator=(const ImportSwap&) = delete;

    bool Ok() const { return m_slot != nullptr; }

private:
    ImportSwap(const char* module, const char* function, void* replacement);

    void** m_slot = nullptr;
    void* m_original = nullptr;
};

} // namespace vtest

#endif

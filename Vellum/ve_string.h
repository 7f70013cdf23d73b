// vCString: one pointer to a heap block holding a length header, the characters and a NUL.
//
//   short form, length 0..254:  [L] chars... 00               (L + 2 bytes)
//   long form,  length >= 255:  [FF][L as u32 LE] chars... 00  (L + 6 bytes)
//
// The form always follows from the length (canonical). The writing operations reuse the
// string's own block through vCStringHeap::Reallocate, except where the characters come from the
// string itself (AssignBuffer of its own text, Append of itself), which build a new block and
// release the old one; a move swaps blocks, leaving the moved-from string an empty block of its
// own. GetText() is valid only until the next change of the same string.
//
// Exhaustion: every operation either completes or raises std::bad_alloc with the string as it
// was. A shrinking Reallocate never raises it (the heap keeps the block when it cannot move it to
// a smaller one), so RemoveFromEnd never does, nor an assignment from another text that does not
// lengthen the string.
#pragma once

#include <cstdint>

class vCString
{
public:
    vCString();
    vCString(const char* text); // NOLINT(google-explicit-constructor): strings are built from literals everywhere
    vCString(const vCString& other);
    // Not noexcept: the moved-from string needs a new empty block.
    vCString(vCString&& other);
    ~vCString();

    vCString& operator=(const vCString& other) { return Assign(other); }
    vCString& operator=(vCString&& other) noexcept;

    vCString& Assign(const vCString& source);
    void AssignText(const char* text);
    // Length rule: length 0 with a text measures the text up to its NUL; length 0 with no text is
    // the empty string; a non-zero length is taken as is. With no text and a non-zero length the
    // characters are left for the caller to fill through GetText(). The text may be this string's
    // own (GetText() + k), as with std::string::assign.
    vCString& AssignBuffer(const char* text, uint32_t length);
    vCString& Append(const vCString& source);
    vCString& RemoveFromEnd(uint32_t count);

    uint32_t GetLength() const;
    const char* GetText() const;
    char* GetText();

    // The raw block, header included; for tests that check the stored form.
    const unsigned char* GetBlock() const { return m_block; }

    // A new string holding a's characters followed by b's; both measured by the length rule.
    static vCString Concat(const char* a, uint32_t lengthA, const char* b, uint32_t lengthB);

private:
    struct Uninitialised {};
    // A fresh block for `length` characters that the caller fills; one allocation, no resize.
    vCString(Uninitialised, uint32_t length);
    void WriteBlock(uint32_t length, const char* text);
    // Whether `text` points into this string's characters or at its NUL.
    bool HoldsText(const char* text) const;

    unsigned char* m_block;
};

vCString Concat(const vCString& a, const vCString& b);
vCString Concat(const vCString& a, const char* b);
vCString Concat(const char* a, const vCString& b);

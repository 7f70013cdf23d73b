#include "ve_error.h"

#include <cstring>
#include <memory>

namespace {

vCError* g_errorChainHead = nullptr;

char* CopyText(const char* text)
{
    const size_t length = std::strlen(text);
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length + 1);
    return copy;
}

} // namespace

vCError::~vCError()
{
    delete[] message;
    delete[] sourceFile;
}

void PushStreamError(int32_t code, const char* message, const char* sourceFile, int32_t line)
{
    // Owned here until it joins the chain: a copy that cannot be made leaves the chain as it was
    // and loses nothing (the destructor releases the copies made).
    std::unique_ptr<vCError> record(new vCStreamError());
    record->next = g_errorChainHead;
    record->message = CopyText(message);
    record->sourceFile = CopyText(sourceFile);
    record->code = code;
    record->line = line;
    g_errorChainHead = record.release();
}

const vCError* GetErrorChainHead() { return g_errorChainHead; }

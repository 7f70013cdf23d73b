// Writing an output file so that it replaces what stood at its path in one step.
//
// The output is written into a new temporary file beside the file it replaces, named
// "<output name>.xsndconv-<process id>-<n>.tmp", and takes the output's place only when every
// byte reached it and it was closed. Until then the output path keeps what it had, byte for
// byte, whatever stops the run: a failed write, a full disk, an interrupt, another run writing
// the same output. A symbolic link at the output path stays a link and its target is replaced
// (unless another user planted it, or a link that the path passes through, in a shared folder,
// which refuses the output); a hard-linked
// output gets the new file under this name while its other names keep the old content. Anything
// but a regular file (or a link to one) at the output path is refused.
#pragma once

#include "ve_filestream.h"
#include "ve_stream.h"
#include "ve_string.h"

// The name of the temporary file for `target` (the path it is to replace), the `attempt`-th
// one tried by process `processId`: same folder, a name that says what it is and cannot be one
// that another running process tries.
vCString TemporaryOutputPath(const vCString& target, uint32_t processId, uint32_t attempt);

// One output being written. Open examines the output path and creates the temporary file, the
// stream writes into it, Finish moves it into place, all in the output's folder that the guard
// (TakePayload) holds. A temporary file that was not moved into place is removed when the object
// ends, and the folder let go.
class vCOutputFile
{
public:
    vCOutputFile() = default;
    ~vCOutputFile();
    vCOutputFile(const vCOutputFile&) = delete;
    vCOutputFile& operator=(const vCOutputFile&) = delete;

    // Attaches `stream` (write-only) to a new temporary file for `outputPath`. Returns the empty
    // string, or the open-failure message naming the output path.
    vCString Open(const vCString& outputPath, vCFileStream& stream);
    // Closes `stream` and, when `written` and the close succeeded, moves the temporary file into
    // place. Returns the empty string, or a failure message after removing the file: the
    // open-failure message when a complete file could not be moved to a path where nothing stood,
    // else the write-failure message; a temporary file that could not be removed is named in it.
    vCString Finish(vCFileStream& stream, bool written);

private:
    // Removes the temporary file; `message`, naming the file when it could not be removed.
    vCString Abandon(const vCString& message);

    vCString m_outputPath;
    vCString m_target;
    vCString m_temporaryPath;
    bool m_pending = false;
    bool m_creating = false; // nothing stood at the output path when it was opened
};

// Opens the output, lets `fill` write into it and puts it in place. Returns the empty string on
// success, the open-failure message when the output cannot be created, and the write-failure
// message when `fill`, the closing or the replacement failed; the output path is then as it was.
template <typename Fill>
vCString WriteOutputFile(const vCString& outputPath, Fill fill)
{
    vCFileStream stream;
    vCOutputFile output;
    const vCString refusal = output.Open(outputPath, stream);
    if (refusal.GetLength() != 0)
        return refusal;
    const bool written = fill(static_cast<vCOutputStream&>(stream));
    return output.Finish(stream, written);
}

// The Node-API module's declarations, shared by its files.
//
// Threads: everything that takes a Napi:: type runs on the script thread of
// the calling environment; the job it hands work to (job.h) runs on any.
#ifndef TIGHTPNG_ADDON_H_
#define TIGHTPNG_ADDON_H_

#include <napi.h>

#include "job.h"

namespace tightpng {

// --- The settings record (options.cc) ----------------------------------------

// Copies the settings record that lib/options.js made of the script's options
// into `settings` and `threads`. Returns false, with the TypeError to report
// in `error`, when `record` is not such a record (the module required and
// called directly); raises nothing itself. A getter or trap of such a value
// that throws leaves its exception pending, which the caller must check for
// before reporting anything of its own.
bool ReadSettingsRecord(Napi::Env env, const Napi::Value& record, JobSettings& settings, unsigned& threads,
                        Napi::Error& error);

// --- Shared by the synchronous and the asynchronous call (module.cc) ------

// What one call hands to its job once every check has passed.
struct JobInput {
  JobSettings settings;
  unsigned threads = 1;
  PngBytes bytes;
};

// Checks the input, reads the settings record (the call's second argument;
// without one, the starting settings) and then copies the input bytes out of
// the script buffer. Returns false when the call must fail: either with
// `error` set to the error to report, or with `error` empty and a script
// exception (from a getter or trap) already pending.
bool PrepareJob(const Napi::CallbackInfo& info, JobInput& job, Napi::Error& error);

// Script thread. A new Error with `message`; null when the host made none.
napi_value NewError(napi_env env, const std::string& message);

// Script thread. The Error of a job that ended with non-zero `status`, its
// `code` set where the job gives one (a cancelled job's); null when the host
// made none.
napi_value NewJobError(napi_env env, int status);

// Script thread. A new Buffer holding a copy of `bytes`, with a `timedOut`
// property of true (not enumerable) when the job ran past its timeout; null
// if the host refused it (its environment going, or no memory).
napi_value NewResultBuffer(napi_env env, const PngBytes& bytes, bool timed_out);

// --- The synchronous call (sync_call.cc) -----------------------------------

Napi::Value OptimizeSync(const Napi::CallbackInfo& info);

// --- The asynchronous call (async.cc) --------------------------------------

Napi::Value OptimizeAsync(const Napi::CallbackInfo& info);

// --- Teardown of the calling environment (teardown_watch.cc) ---------------

// A host tearing an environment down (process.exit(), worker.terminate())
// waits for its queued and running jobs before anything of the addon's is
// told. A watch looks at the environment's event loop on every turn and, once
// the environment can no longer run script, sets `cancel` to 1: queued jobs
// then never start and running ones stop at their next piece.
struct TeardownWatch;

// Script thread. Whether the environment can still run script: false once
// the host has begun to tear it down, even while its script thread is
// blocked in a call of ours.
bool CanRunScript(napi_env env);

// Script thread. Null when the host gives no event loop; the job then simply
// runs to its end.
TeardownWatch* WatchForTeardown(napi_env env, int32_t* cancel);

// Script thread. Stops the watch; `cancel` is not touched afterwards. Accepts
// null.
void EndTeardownWatch(TeardownWatch* watch);

// --- For the command, on POSIX (posix/file_attributes.cc, posix/directory_handles.cc)

// copyExtendedAttributes(fromFd, toFd): the original file's extended
// attributes onto the replacement's open descriptor.
Napi::Value CopyExtendedAttributes(const Napi::CallbackInfo& info);

// openDirectory, openAt, statAt, renameAt, unlinkAt: a folder opened once
// without following links, and the names in it reached through that handle.
Napi::Value OpenDirectory(const Napi::CallbackInfo& info);
Napi::Value OpenDirectoryAt(const Napi::CallbackInfo& info);
Napi::Value OpenAt(const Napi::CallbackInfo& info);
Napi::Value StatAt(const Napi::CallbackInfo& info);
Napi::Value RenameAt(const Napi::CallbackInfo& info);
Napi::Value UnlinkAt(const Napi::CallbackInfo& info);

}  // namespace tightpng

#endif  // TIGHTPNG_ADDON_H_

// What the process does with the memory a job has freed: on glibc, its
// per-thread arenas keep it (a job's helper threads each fill one), so the
// process would hold the peak of every arena long after the jobs are done.
#pragma once

namespace tightpng {

// Any thread, after a large job: hands the C library's free pages back to the
// system where the library keeps them; elsewhere it does nothing.
void ReturnFreedMemory();

}  // namespace tightpng

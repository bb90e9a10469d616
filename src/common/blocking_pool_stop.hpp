#pragma once
// The end of the blocking pool (common/async.hpp), for a process on its way out.

namespace velto {

// Ends the blocking pool: work not yet started is dropped, and this waits
// for the work running now. A process calls it before it leaves main (and
// before it destroys the io_context that work resumes on): otherwise a job
// still running then, such as the start-up sweep, goes on while the
// function-local statics it uses are destroyed, and ends in a crash. The
// pool for work that may stall (stall_pool.hpp) is closed too, unwaited.
void stop_blocking_pool();

}  // namespace velto

#pragma once
// The program's own machine code held in memory.

#include <cstddef>

namespace velto::platform {

// Lets go of the resident pages of the program file's executable mappings:
// start-up runs code from all over the program, and an idle daemon needs
// little of it. The code itself stays mapped and unchanged; a page used again
// comes back from the page cache on its first use. Only mappings that are
// never written are touched, so no data can be lost. Returns the number of
// bytes of mappings let go (0 where this is not possible).
size_t release_program_code_pages();

}  // namespace velto::platform

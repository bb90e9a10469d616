#pragma once
// What the catalog listings' reply path shows tests: how often a listing's
// diagnostics were written as text, and a hook run where a page's reply is
// assembled.

#include <cstdint>
#include <functional>

namespace velto::daemon {

// The times a source's diagnostics were written as text (once per listing
// kept, however many pages show them).
uint64_t catalog_diagnostics_texts_written();

// Run on the thread that assembles a catalog reply (a page, a summary, a
// global or related page), before it does; none by default. Returns the
// previous hook.
std::function<void()> set_catalog_reply_hook(std::function<void()> hook);

}  // namespace velto::daemon

#pragma once
// The coroutine type of every command body and task, without the rest of Asio.

#include <boost/asio/awaitable.hpp>

namespace velto {

namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;

}  // namespace velto

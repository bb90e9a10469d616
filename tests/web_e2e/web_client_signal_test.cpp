// The web test clients against signals: a daemon served in the test process
// starts children, whose SIGCHLD may land on the thread that waits for an
// answer. Such a signal must not end the wait as if the answer had failed.

#include "web_e2e/web_e2e_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace velto::webtest {
namespace {

std::atomic<int> g_signals_seen{0};

void count_signal(int) { g_signals_seen.fetch_add(1); }

// A server of one HTTP answer, given only once the waiting thread has taken
// `signals` signals while its request was pending.
class SlowAnswer {
 public:
  explicit SlowAnswer(int signals) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 1);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, signals] { serve(signals); });
  }
  ~SlowAnswer() {
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve(int signals) {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    const int start = g_signals_seen.load();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_signals_seen.load() - start < signals && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(WebTestClients, SignalsWhileAnAnswerIsAwaitedDoNotFailIt) {
  struct sigaction sa {}, before{};
  sa.sa_handler = count_signal;
  ::sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // as for a child's SIGCHLD: restarted where the kernel can
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &before), 0);
  const pthread_t waiter = ::pthread_self();
  std::atomic<bool> answered{false};
  std::thread signaller([&] {
    while (!answered.load()) {
      ::pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pacing only
    }
  });
  HttpReply reply;
  {
    SlowAnswer server(20);
    reply = http_call(server.port(), "GET", "/");
  }
  answered = true;
  signaller.join();
  ::sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "ok");
}

}  // namespace
}  // namespace velto::webtest

// kvtdemoprinter: a network printer for the main job's CUPS part. It listens on 127.0.0.1 at a
// port the system chooses, writes that port as one line to standard output, takes one
// connection, writes what it sends into FILE up to the sender's close, and ends; without a
// connection within 30 seconds it gives up, so that a demo never hangs on it. Demo
// scaffolding outside the system, so it uses POSIX sockets directly.
//
// Usage: kvtdemoprinter FILE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kUsage =
    "usage: kvtdemoprinter FILE\n"
    "       kvtdemoprinter --help | --version\n"
    "\n"
    "A network printer for the main job (scripts/demo.sh): listens on 127.0.0.1 at a port the\n"
    "system chooses, prints the port as one line, takes one connection and writes what it\n"
    "sends into FILE until the sender closes it; gives up after 30 s without a connection.\n"
    "\n"
    "Exit status: 0 when a document was received; 1 on a failure; 2 on a usage error.\n";

int Fail(const char* what) {
  std::fprintf(stderr, "kvtdemoprinter: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kvtdemoprinter %s\n", KVT_VERSION);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-') {
    std::fputs("kvtdemoprinter: give one FILE; try 'kvtdemoprinter --help'\n", stderr);
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return Fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Fail("listen on 127.0.0.1");
  }
  std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);

  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) return Fail(argv[1]);
  constexpr int kPatienceMs = 30000;
  pollfd waiting{listener, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, kPatienceMs);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    std::fputs("kvtdemoprinter: no document arrived within 30 s\n", stderr);
    return 1;
  }
  int connection;
  do {
    connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (connection < 0 && errno == EINTR);
  if (connection < 0) return Fail("accept");
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(connection, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail("read");
    if (got == 0) break;
    if (std::fwrite(buffer, 1, static_cast<std::size_t>(got), out) != static_cast<std::size_t>(got)) {
      return Fail(argv[1]);
    }
  }
  ::close(connection);
  ::close(listener);
  return std::fclose(out) == 0 ? 0 : Fail(argv[1]);
}

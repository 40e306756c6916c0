// Copies standard input to standard output at a steady bitrate, in 1316-byte pieces, so a file
// can stand in for a live source in tests.  Usage: dedavazavidor-pacer KBIT_PER_S
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2 || std::atoi(argv[1]) <= 0) {
    std::fprintf(stderr, "usage: dedavazavidor-pacer KBIT_PER_S < in > out\n");
    return 2;
  }
  const double bytesPerSecond = std::atof(argv[1]) * 1000.0 / 8.0;
  char buf[1316];
  size_t total = 0;
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    size_t n = std::fread(buf, 1, sizeof buf, stdin);
    if (n == 0) break;
    if (std::fwrite(buf, 1, n, stdout) != n) return 1;
    std::fflush(stdout);
    total += n;
    auto due = start + std::chrono::duration<double>(static_cast<double>(total) / bytesPerSecond);
    std::this_thread::sleep_until(due);
  }
  return 0;
}

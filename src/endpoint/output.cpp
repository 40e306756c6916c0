#include "endpoint/output.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/log.h"
#include "core/utils.h"
#include "stream/srtutils.h"

bool parseHostPort(const std::string& uri, const std::string& scheme, std::string& host, int& port) {
  if (!startsWith(uri, scheme)) return false;
  std::string rest = uri.substr(scheme.size());
  rest = rest.substr(0, rest.find('?'));
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  host = rest.substr(0, colon);
  return parseDecimal(rest.substr(colon + 1), port) && port > 0 && port < 65536;
}

namespace {

class FileOutput : public StreamOutput {
 public:
  FileOutput(FILE* file, bool own) : file_(file), own_(own) {}
  ~FileOutput() override {
    if (own_) std::fclose(file_);
  }
  int32_t write(const uint8_t* data, int32_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::fwrite(data, 1, static_cast<size_t>(length), file_) != static_cast<size_t>(length)) return -1;
    std::fflush(file_);
    return length;
  }

 private:
  std::mutex mutex_;
  FILE* file_;
  bool own_;
};

class UdpOutput : public StreamOutput {
 public:
  UdpOutput(int fd, sockaddr_in to) : fd_(fd), to_(to) {}
  ~UdpOutput() override { close(fd_); }
  int32_t write(const uint8_t* data, int32_t length) override {
    // A datagram that finds no listener is lost, not an error: the stream goes on.
    sendto(fd_, data, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    return length;
  }

 private:
  int fd_;
  sockaddr_in to_;
};

class SrtOutput : public StreamOutput {
 public:
  explicit SrtOutput(SRTSOCKET sock) : sock_(sock) {}
  ~SrtOutput() override { srt_close(sock_); }
  int32_t write(const uint8_t* data, int32_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return sendAll(sock_, reinterpret_cast<const char*>(data), length);
  }

 private:
  std::mutex mutex_;
  SRTSOCKET sock_;
};

}  // namespace

std::unique_ptr<StreamOutput> openOutput(const std::string& target, std::string& error) {
  if (target == "-") return std::make_unique<FileOutput>(stdout, false);
  std::string host;
  int port = 0;
  bool udp = startsWith(target, "udp://");
  bool srt = startsWith(target, "srt://");
  if (!udp && !srt) {
    FILE* f = std::fopen(target.c_str(), "wb");
    if (!f) {
      error = "cannot open " + target;
      return nullptr;
    }
    return std::make_unique<FileOutput>(f, true);
  }
  if (!parseHostPort(target, udp ? "udp://" : "srt://", host, port)) {
    error = "bad output address " + target;
    return nullptr;
  }
  sockaddr_in to;
  if (!ipv4Address(host, static_cast<uint16_t>(port), to)) {
    error = "output host must be an IPv4 address: " + host;
    return nullptr;
  }
  if (udp) return std::make_unique<UdpOutput>(socket(AF_INET, SOCK_DGRAM, 0), to);
  SRTSOCKET sock = srt_create_socket();  // live mode, the default
  if (srt_connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) == SRT_ERROR) {
    error = std::string("srt output connect failed: ") + srt_getlasterror_str();
    srt_close(sock);
    return nullptr;
  }
  return std::make_unique<SrtOutput>(sock);
}

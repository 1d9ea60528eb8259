#include "seccomp/answering/sending.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "seccomp/answering/process_memory.hpp"
#include "seccomp/decoding/message.hpp"

namespace zoq::seccomp {
namespace {

bool blocks(int socket) {
  int flags = fcntl(socket, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

// Whether the caller would wait: asked of the open file only where the
// socket is full, which it seldom is.
bool blocks(int socket, Send &send) {
  if (!send.asked) send.blocking = send.blocking && blocks(socket);
  send.asked = true;
  return send.blocking;
}

int read_message(const Memory &memory, const Send &send, MessageCopy &message) {
  const std::uint64_t *a = send.arguments;
  if (send.operation == Operation::sendto) {
    message.control_length = 0;
    message.pieces = 1;
    // The kernel sends at most INT_MAX bytes of one call.
    message.size = std::min<std::uint64_t>(a[2], 0x7fffffff);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in another process
    message.data[0] = {reinterpret_cast<void *>(static_cast<std::uintptr_t>(a[1])),
                       static_cast<std::size_t>(message.size)};
    return read_name(memory, a[4], as_int(a[5]), message);
  }
  std::size_t stride = send.operation == Operation::sendmmsg ? multi_message_size(send.abi) : 0;
  return read_header(memory, send.abi, a[1] + send.message * stride, message);
}

// The data of message from offset on, as much as fits size: the bytes read.
std::size_t read_data(pid_t pid, const MessageCopy &message, std::uint64_t offset, void *buffer,
                      std::size_t size) {
  iovec remote[max_iovecs];
  std::size_t count = 0;
  std::size_t wanted = 0;
  for (std::size_t i = 0; i < message.pieces && wanted < size; ++i) {
    iovec piece = message.data[i];
    if (offset >= piece.iov_len) {
      offset -= piece.iov_len;
      continue;
    }
    piece.iov_base = static_cast<char *>(piece.iov_base) + offset;
    piece.iov_len = std::min(piece.iov_len - static_cast<std::size_t>(offset), size - wanted);
    offset = 0;
    remote[count++] = piece;
    wanted += piece.iov_len;
  }
  return read_pieces(pid, remote, count, buffer, wanted);
}

// A datagram is one send, of at most 64 KiB; a stream goes in pieces.
constexpr std::size_t chunk = std::size_t{64} * 1024;

// got bytes of data, from send.offset on: the control messages go with the
// first.
ssize_t send_piece(int socket, const Send &send, const MessageCopy &message,
                   const unsigned char *data, std::size_t got) {
  iovec local{const_cast<unsigned char *>(data), got};  // sendmsg writes none of it
  msghdr native{};
  // sendmsg writes neither.
  native.msg_name = message.name_length > 0 ? const_cast<unsigned char *>(message.name) : nullptr;
  native.msg_namelen = message.name_length;
  native.msg_iov = &local;
  native.msg_iovlen = 1;
  if (send.offset == 0 && message.control_length > 0) {
    native.msg_control = const_cast<unsigned char *>(message.control);
    native.msg_controllen = message.control_length;
  }
  // Fast Open connects with the first piece only. A zero-copy send would
  // leave the kernel this buffer, which the next send overwrites.
  int flags = (send.flags | MSG_DONTWAIT | MSG_NOSIGNAL) & ~MSG_ZEROCOPY;
  if (send.offset > 0) flags &= ~MSG_FASTOPEN;
  return sendmsg(socket, &native, flags);
}

// Sends what the socket takes of the current message, without blocking: 0
// where it is done (all of it, or all that a caller who does not block
// gets), EAGAIN where the rest must wait, or the error.
// Its buffers are the answering thread's own, on its stack.
int send_message(int socket, const Memory &memory, pid_t pid, Send &send) {
  MessageCopy message;
  unsigned char data[chunk];
  if (int error = read_message(memory, send, message)) return error;
  if (!send.stream && message.size > chunk) return EMSGSIZE;
  for (;;) {
    auto size =
        static_cast<std::size_t>(std::min<std::uint64_t>(message.size - send.offset, chunk));
    std::size_t got = read_data(pid, message, send.offset, data, size);
    if (got < size && (!send.stream || got == 0)) return EFAULT;
    ssize_t sent = send_piece(socket, send, message, data, got);
    if (sent < 0 && errno == EINTR) continue;
    // A blocking Fast Open waits for its connection, then sends.
    if (sent < 0 && errno == EINPROGRESS && blocks(socket, send)) {
      send.flags &= ~MSG_FASTOPEN;
      return EAGAIN;
    }
    if (sent < 0) return errno;
    send.offset += static_cast<std::uint64_t>(sent);
    if (!send.stream || send.offset >= message.size) return 0;
    if (static_cast<std::size_t>(sent) < got) return blocks(socket, send) ? EAGAIN : 0;
  }
}

// sendmmsg tells each message's count in its msg_len, an unsigned int
// after the msghdr.
bool tell_length(pid_t pid, const Send &send) {
  auto length = static_cast<std::uint32_t>(send.offset);
  std::uint64_t address = send.arguments[1] + send.message * multi_message_size(send.abi) +
                          message_header_size(send.abi);
  return write_memory(pid, address, &length, sizeof length);
}

}  // namespace

bool go_on(int socket, const Memory &memory, pid_t pid, Send &send, Result &result) {
  while (send.message < send.messages) {
    int error = send_message(socket, memory, pid, send);
    if (error == EAGAIN && blocks(socket, send)) return false;
    if (error != 0 && send.offset == 0) {
      result = send.message > 0 ? Result{static_cast<long>(send.message), 0} : Result{0, error};
      return true;
    }
    if (send.operation != Operation::sendmmsg) {
      result = {static_cast<long>(send.offset), 0};
      return true;
    }
    // A message whose length cannot be told is not counted.
    if (!tell_length(pid, send)) {
      result = send.message > 0 ? Result{static_cast<long>(send.message), 0} : Result{0, EFAULT};
      return true;
    }
    ++send.message;
    send.offset = 0;
    if (error != 0) break;
  }
  result = {static_cast<long>(send.message), 0};
  return true;
}

}  // namespace zoq::seccomp

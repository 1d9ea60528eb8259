/*
 * Copies a msghdr and what it points to out of another process's memory into a MessageCopy. The
 * header's bytes are read first, then the name, the iovec array and the control messages, each
 * into its own part of the copy. The data that the iovecs describe is not read; only addresses and
 * lengths are kept. The first error ends the work, leaving the later parts unset.
 */
#include "seccomp/decoding/message.hpp"

#include <cerrno>
#include <cstring>

namespace zoq::seccomp {
namespace {

// A narrow value is widened with zeros, so a 32-bit -1 comes back as 4294967295: a caller that
// needs the sign goes through as_int.
std::uint64_t field(const unsigned char *bytes, std::size_t offset, Abi abi) {
  if (abi == Abi::narrow) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
  }
  std::uint64_t value = 0;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

constexpr std::size_t word(Abi abi) { return abi == Abi::wide ? 8 : 4; }

// A 32-bit process's control messages have 12-byte headers, 4-aligned.
int native_control(const unsigned char *in, std::size_t length, Abi abi, MessageCopy &message) {
  message.control_length = 0;
  if (abi == Abi::wide) {
    if (length > control_room) return ENOBUFS;
    std::memcpy(message.control, in, length);
    message.control_length = length;
    return 0;
  }
  constexpr std::size_t header = 12;
  // Fewer than 12 bytes left over are ignored. Rounding can take at up to 3 past length; the test
  // then ends the loop before length - at could wrap.
  for (std::size_t at = 0; at + header <= length;) {
    std::uint32_t words[3];
    std::memcpy(words, in + at, sizeof words);
    if (words[0] < header || words[0] > length - at) return EINVAL;
    std::size_t data = words[0] - header;
    // Messages grow here, so input that fits may not fit once converted: with a 16-byte cmsghdr, a
    // 16-byte message holding 4 bytes of data takes 24.
    if (CMSG_SPACE(data) > control_room - message.control_length) return ENOBUFS;
    cmsghdr native{};
    native.cmsg_len = CMSG_LEN(data);
    native.cmsg_level = static_cast<int>(words[1]);
    native.cmsg_type = static_cast<int>(words[2]);
    unsigned char *out = message.control + message.control_length;
    std::memcpy(out, &native, sizeof native);
    std::memcpy(out + CMSG_LEN(0), in + at + header, data);
    message.control_length += CMSG_SPACE(data);
    at += (words[0] + 3U) & ~3U;
  }
  return 0;
}

int read_vectors(const Memory &memory, Abi abi, std::uint64_t address, std::uint64_t count,
                 MessageCopy &message) {
  // Checked before the multiplication below, so that count * each stays within bytes.
  if (count > max_iovecs) return EMSGSIZE;
  unsigned char bytes[max_iovecs * 16];
  std::size_t each = 2 * word(abi);
  if (count > 0 && !memory.read(memory.context, address, bytes, count * each)) return EFAULT;
  message.pieces = static_cast<std::size_t>(count);
  message.size = 0;
  for (std::size_t i = 0; i < message.pieces; ++i) {
    std::uint64_t base = field(bytes + i * each, 0, abi);
    std::uint64_t length = field(bytes + i * each, word(abi), abi);
    // The kernel takes a length as signed: ssize_t, or a 32-bit one's.
    if ((abi == Abi::narrow ? as_int(length) < 0 : static_cast<std::int64_t>(length) < 0))
      return EINVAL;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in another process
    message.data[i] = {reinterpret_cast<void *>(static_cast<std::uintptr_t>(base)),
                       static_cast<std::size_t>(length)};
    message.size += length;
  }
  return 0;
}

}  // namespace

int read_name(const Memory &memory, std::uint64_t address, std::int64_t length,
              MessageCopy &message) {
  message.name_length = 0;
  // Comes before the range check: a null address with a negative length is no name, not EINVAL.
  if (address == 0 || length == 0) return 0;
  if (length < 0 || length > static_cast<std::int64_t>(max_address_size)) return EINVAL;
  if (!memory.read(memory.context, address, message.name, static_cast<std::size_t>(length)))
    return EFAULT;
  message.name_length = static_cast<socklen_t>(length);
  return 0;
}

// One msghdr, its fields where decode.hpp finds them.
int read_header(const Memory &memory, Abi abi, std::uint64_t address, MessageCopy &message) {
  unsigned char header[message_header_size(Abi::wide)];
  if (!memory.read(memory.context, address, header, message_header_size(abi))) return EFAULT;
  MessageName name = message_name(header, abi);
  if (int error = read_name(memory, name.address, as_int(name.length), message)) return error;
  MessageData data = message_data(header, abi);
  if (int error = read_vectors(memory, abi, data.vectors, data.count, message)) return error;
  MessageControl control = message_control(header, abi);
  // Compared at full width, before the read fills bytes and before the cast to size_t.
  if (control.length > control_room) return ENOBUFS;
  unsigned char bytes[control_room];
  if (control.length > 0 && !memory.read(memory.context, control.address, bytes, control.length))
    return EFAULT;
  return native_control(bytes, static_cast<std::size_t>(control.length), abi, message);
}

}  // namespace zoq::seccomp

#include "seccomp/decoding/decode.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <iterator>

#include "notice.hpp"

namespace zoq::seccomp {
namespace {

// sendmmsg sends at most this many messages of one call (UIO_MAXIOV).
constexpr std::uint64_t max_messages = 1024;

constexpr std::uint64_t low_word = 0xffffffffU;

bool read(const Memory &memory, std::uint64_t address, void *buffer, std::size_t size) {
  return memory.read(memory.context, address, buffer, size);
}

// The kernel takes lengths as int: the low 32 bits of the register, signed.
std::int64_t as_int(std::uint64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value & low_word));
}

std::uint64_t load(const unsigned char *bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = value << 8U | bytes[i];
  return value;
}

const Architecture *architecture_of(std::uint32_t audit) {
  const Architecture *end = std::end(architectures);
  const Architecture *arch = std::find_if(
      std::begin(architectures), end, [audit](const Architecture &a) { return a.audit == audit; });
  return arch == end ? nullptr : arch;
}

Operation operation_of(std::uint64_t nr, const Architecture &arch) {
  if (nr == arch.socket) return Operation::socket;
  if (nr == arch.connect) return Operation::connect;
  if (nr == arch.sendto) return Operation::sendto;
  if (nr == arch.sendmsg) return Operation::sendmsg;
  if (nr == arch.sendmmsg) return Operation::sendmmsg;
  if (nr == arch.execve || nr == arch.execveat) return Operation::exec;
  if (nr == arch.bind) return Operation::bind;
  if (nr == arch.listen) return Operation::listen;
  if (nr == arch.setns) return Operation::setns;
  if (nr == arch.setsockopt) return Operation::setsockopt;
  if (nr == arch.io_uring_setup) return Operation::io_uring_setup;
  if (nr == arch.io_uring_enter) return Operation::io_uring_enter;
  if (nr == arch.io_uring_register) return Operation::io_uring_register;
  return Operation::other;
}

// x32's calls are x86-64's numbers with x32::bit set; those whose
// structures are a 32-bit process's have numbers of their own.
Operation x32_operation_of(std::uint32_t nr, Abi &abi) {
  nr &= ~x32::bit;
  abi = Abi::narrow;
  if (nr == x32::sendmsg) return Operation::sendmsg;
  if (nr == x32::sendmmsg) return Operation::sendmmsg;
  if (nr == x32::setsockopt) return Operation::setsockopt;
  abi = Abi::wide;
  return operation_of(nr, x86_64);
}

// socketcall(2) passes the operation's arguments as an array of 32-bit
// words in the caller's memory: as many as the operation takes.
Operation socketcall_operation(std::uint64_t call, std::size_t &words) {
  struct Entry {
    std::uint32_t call;
    Operation operation;
    std::size_t words;
  };
  constexpr Entry entries[] = {
      {socketcall::socket, Operation::socket, 3},
      {socketcall::connect, Operation::connect, 3},
      {socketcall::sendto, Operation::sendto, 6},
      {socketcall::sendmsg, Operation::sendmsg, 3},
      {socketcall::sendmmsg, Operation::sendmmsg, 4},
      {socketcall::bind, Operation::bind, 3},
      {socketcall::listen, Operation::listen, 2},
      {socketcall::setsockopt, Operation::setsockopt, 5},
  };
  const Entry *end = std::end(entries);
  const Entry *entry =
      std::find_if(std::begin(entries), end, [call](const Entry &e) { return e.call == call; });
  if (entry == end) return Operation::other;
  words = entry->words;
  return entry->operation;
}

// A socket address of length bytes at pointer, as the kernel copies one:
// none longer than max_address_size.
bool read_address(const Memory &memory, std::uint64_t pointer, std::int64_t length,
                  unsigned char *address) {
  return length == 0 || (length > 0 && length <= static_cast<std::int64_t>(max_address_size) &&
                         read(memory, pointer, address, static_cast<std::size_t>(length)));
}

// A cmsghdr: cmsg_len (a size_t), cmsg_level and cmsg_type (ints); each
// message begins at a multiple of cmsg_len's size.
constexpr std::size_t control_header_size(Abi abi) { return abi == Abi::wide ? 16 : 12; }
constexpr std::size_t control_alignment(Abi abi) { return abi == Abi::wide ? 8 : 4; }

// Of the IP options that IP_RETOPTS gives, the kernel takes the first 40.
constexpr std::size_t max_ip_options = 40;

// Packet information whose interface, an int at offset, is one other than
// none (0) or loopback (1 in every network namespace). Data too short to
// hold it names none.
bool names_other_interface(const unsigned char *data, std::size_t size, std::size_t offset) {
  if (size < offset + 4) return false;
  auto index = static_cast<std::int32_t>(static_cast<std::uint32_t>(load(data + offset, 4)));
  return index != 0 && index != 1;
}

// Whether one control message, of level and type, sends its packet
// elsewhere than the socket's options would.
bool sends_elsewhere(std::uint64_t level, std::uint64_t type, const unsigned char *data,
                     std::size_t size) {
  if (level == IPPROTO_IP) {
    if (type == IP_PKTINFO) return names_other_interface(data, size, 0);  // ipi_ifindex
    return type == IP_RETOPTS && sets_source_route(data, std::min(size, max_ip_options));
  }
  if (level != IPPROTO_IPV6) return false;
  if (type == IPV6_PKTINFO || type == IPV6_2292PKTINFO)
    return names_other_interface(data, size, 16);  // ipi6_ifindex, after ipi6_addr
  return type == IPV6_RTHDR || type == IPV6_2292RTHDR;
}

}  // namespace

MessageName message_name(const unsigned char *header, Abi abi) {
  // msg_name, a pointer, then msg_namelen, an int.
  if (abi == Abi::wide) return {load(header, 8), load(header + 8, 4)};
  return {load(header, 4), load(header + 4, 4)};
}

// The kernel sends to no address where msg_name is null or msg_namelen 0.
Destination message_destination(const Memory &memory, Abi abi, std::uint64_t address) {
  unsigned char header[message_header_size(Abi::wide)];
  if (!read(memory, address, header, message_header_size(abi))) return Destination::unreadable;
  MessageName name = message_name(header, abi);
  return name.address == 0 || as_int(name.length) == 0 ? Destination::none : Destination::named;
}

Destination messages_destination(const Memory &memory, Abi abi, std::uint64_t address,
                                 std::uint64_t count) {
  if (count > max_messages) count = max_messages;
  for (std::uint64_t i = 0; i < count; ++i) {
    Destination each = message_destination(memory, abi, address + i * multi_message_size(abi));
    if (each != Destination::none) return each;
  }
  return Destination::none;
}

bool each_destination(const Memory &memory, const Request &request, DestinationVisit visit,
                      void *context) {
  struct Named {
    DestinationVisit visit;
    void *context;
  } named{visit, context};
  auto each = [](void *named_context, const Message &message) {
    const auto &to = *static_cast<const Named *>(named_context);
    return message.address == nullptr ||
           to.visit(to.context, message.address, message.address_length);
  };
  return each_message(memory, request, each, &named);
}

MessageData message_data(const unsigned char *header, Abi abi) {
  // After msg_name and msg_namelen, padded to a word.
  if (abi == Abi::wide) return {load(header + 16, 8), load(header + 24, 8)};
  return {load(header + 8, 4), load(header + 12, 4)};
}

MessageControl message_control(const unsigned char *header, Abi abi) {
  // After msg_name, msg_namelen, msg_iov and msg_iovlen.
  if (abi == Abi::wide) return {load(header + 32, 8), load(header + 40, 8)};
  return {load(header + 16, 4), load(header + 20, 4)};
}

bool each_message(const Memory &memory, const Request &request, MessageVisit visit, void *context) {
  bool multi = request.operation == Operation::sendmmsg;
  std::uint64_t count = std::min(request.message_count, max_messages);
  std::size_t stride = multi ? multi_message_size(request.abi) : 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    unsigned char header[message_header_size(Abi::wide)];
    if (!read(memory, request.messages + i * stride, header, message_header_size(request.abi)))
      return false;
    MessageName name = message_name(header, request.abi);
    Message message{nullptr, as_int(name.length), message_control(header, request.abi)};
    unsigned char address[max_address_size];
    if (name.address != 0 && message.address_length != 0) {
      if (!read_address(memory, name.address, message.address_length, address)) return false;
      message.address = address;
    }
    if (!visit(context, message)) return false;
  }
  return true;
}

bool carries_control(const Memory &memory, const Request &request) {
  auto without = [](void *context, const Message &message) {
    return message.control.length < control_header_size(*static_cast<const Abi *>(context));
  };
  Abi abi = request.abi;
  return !each_message(memory, request, without, &abi);
}

// The kernel ends the options at the first END, steps over each NOOP, and
// rejects an option whose length does not fit.
bool sets_source_route(const unsigned char *options, std::size_t length) {
  constexpr unsigned char end = 0;
  constexpr unsigned char noop = 1;
  constexpr unsigned char loose_route = 131;
  constexpr unsigned char strict_route = 137;
  for (std::size_t at = 0; at < length;) {
    unsigned char kind = options[at];
    if (kind == end) return false;
    if (kind == noop) {
      ++at;
      continue;
    }
    if (kind == loose_route || kind == strict_route) return true;
    if (length - at < 2 || options[at + 1] < 2) return true;
    at += options[at + 1];
  }
  return false;
}

// The kernel's walk of the messages (for_each_cmsghdr, and the 32-bit
// interface's copy of them): each must fit what is left of the buffer, and
// the walk ends where no whole header is left.
ControlRoute control_route(const unsigned char *control, std::size_t length, Abi abi) {
  const std::size_t header = control_header_size(abi);
  const std::size_t alignment = control_alignment(abi);
  bool elsewhere = false;
  for (std::size_t at = 0; length >= header && at <= length - header;) {
    std::uint64_t size = load(control + at, header - 8);
    if (size < header || size > length - at) return ControlRoute::rejected;
    std::uint64_t level = load(control + at + header - 8, 4);
    std::uint64_t type = load(control + at + header - 4, 4);
    elsewhere = sends_elsewhere(level, type, control + at + header, size - header) || elsewhere;
    at += (size + alignment - 1) & ~(alignment - 1);
  }
  return elsewhere ? ControlRoute::elsewhere : ControlRoute::unchanged;
}

// A buffer too short for one header holds no message. The kernel takes up
// to net.core.optmem_max bytes (128 KiB); the supervisor reads less, and
// takes a longer buffer for one that goes elsewhere.
ControlRoute read_control_route(const Memory &memory, Abi abi, const MessageControl &control) {
  if (control.length < control_header_size(abi)) return ControlRoute::unchanged;
  if (control.length > max_control_size) return ControlRoute::elsewhere;
  unsigned char bytes[max_control_size];
  if (!read(memory, control.address, bytes, control.length)) return ControlRoute::unreadable;
  return control_route(bytes, control.length, abi);
}

namespace {

// socketcall's operation, its arguments read from the caller's memory into
// args: false where there is nothing more to read.
bool read_socketcall(const Memory &memory, Request &request, std::uint64_t (&args)[6]) {
  std::size_t words = 0;
  request.operation = socketcall_operation(args[0], words);
  if (request.operation == Operation::other) return false;
  unsigned char bytes[6 * 4];
  request.arguments_readable = read(memory, args[1], bytes, words * 4);
  if (!request.arguments_readable) return false;
  for (std::size_t i = 0; i < 6; ++i) args[i] = i < words ? load(bytes + 4 * i, 4) : 0;
  return true;
}

}  // namespace

// A 32-bit process's arguments are 32 bits wide; the kernel ignores the rest.
Request read_request(const Memory &memory, const seccomp_data &call) {
  Request request;
  const Architecture *arch = architecture_of(call.arch);
  if (arch == nullptr) return request;
  auto nr = static_cast<std::uint32_t>(call.nr);
  request.x32 = arch->audit == AUDIT_ARCH_X86_64 && (nr & x32::bit) != 0;
  request.abi = arch->abi;
  request.operation = request.x32 ? x32_operation_of(nr, request.abi) : operation_of(nr, *arch);
  std::uint64_t args[6];
  for (std::size_t i = 0; i < 6; ++i)
    args[i] = request.abi == Abi::wide ? call.args[i] : call.args[i] & low_word;
  if (!request.x32 && arch->socketcall != 0 && nr == arch->socketcall &&
      !read_socketcall(memory, request, args))
    return request;

  std::copy(std::begin(args), std::end(args), std::begin(request.arguments));
  request.socket = args[0];
  switch (request.operation) {
    case Operation::socket:
      request.family = args[0] & low_word;
      request.type = args[1] & low_word;
      request.protocol = args[2] & low_word;
      break;
    case Operation::connect:
      request.address_length = as_int(args[2]);
      request.address_readable =
          read_address(memory, args[1], request.address_length, request.address);
      break;
    case Operation::sendto:
      request.send_flags = static_cast<std::uint32_t>(args[3]);
      request.destination = args[4] == 0 ? Destination::none : Destination::named;
      request.address_length = as_int(args[5]);
      request.address_readable =
          request.destination == Destination::named &&
          read_address(memory, args[4], request.address_length, request.address);
      break;
    case Operation::sendmsg:
      request.send_flags = static_cast<std::uint32_t>(args[2]);
      request.destination = message_destination(memory, arch->abi, args[1]);
      request.messages = args[1];
      request.message_count = 1;
      break;
    case Operation::sendmmsg:
      request.send_flags = static_cast<std::uint32_t>(args[3]);
      request.message_count = args[2] & low_word;
      request.destination = messages_destination(memory, arch->abi, args[1], request.message_count);
      request.messages = args[1];
      break;
    case Operation::setsockopt:
      // socketcall's reach the supervisor whatever the option.
      if (!request.x32 && !chooses_route(args[1], args[2])) request.operation = Operation::other;
      break;
    case Operation::io_uring_setup:
    case Operation::io_uring_enter:
    case Operation::io_uring_register:
    case Operation::bind:
    case Operation::listen:
    case Operation::exec:
    case Operation::setns:
    case Operation::other:
      break;
  }
  return request;
}

// An entry is the switch where its name is, up to its first '='.
void SilentSwitchScan::feed(const char *bytes, std::size_t size) {
  constexpr std::size_t name_length = sizeof silent_switch - 1;
  for (std::size_t i = 0; i < size && !found_; ++i) {
    if (bytes[i] == '\0') {
      matched_ = 0;
      mismatched_ = false;
    } else if (!mismatched_) {
      char expected = matched_ < name_length ? silent_switch[matched_] : '=';
      mismatched_ = bytes[i] != expected;
      found_ = !mismatched_ && ++matched_ == name_length + 1;
    }
  }
}

std::size_t first_payload(const Memory &memory, const Request &request, unsigned char *buffer,
                          std::size_t room) {
  const bool wide = request.abi == Abi::wide;
  const std::size_t word = wide ? 8 : 4;
  std::uint64_t data = 0;
  std::uint64_t size = 0;
  if (request.operation == Operation::sendto) {
    data = request.arguments[1];
    size = request.arguments[2];
  } else if (request.operation == Operation::sendmsg || request.operation == Operation::sendmmsg) {
    // msg_iov and msg_iovlen come after msg_name and msg_namelen, padded.
    unsigned char vector[16];
    if (!memory.read(memory.context, request.messages + 2 * word, vector, 2 * word) ||
        load(vector + word, word) == 0)
      return 0;
    unsigned char first[16];
    if (!memory.read(memory.context, load(vector, word), first, 2 * word)) return 0;
    data = load(first, word);
    size = load(first + word, word);
  } else {
    return 0;
  }
  auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
  return n > 0 && memory.read(memory.context, data, buffer, n) ? n : 0;
}

std::int64_t first_destination(const Memory &memory, const Request &request,
                               unsigned char (&address)[max_address_size]) {
  if (request.operation == Operation::connect || request.operation == Operation::sendto) {
    if (!request.address_readable || request.address_length <= 0) return 0;
    std::memcpy(address, request.address, sizeof address);
    return request.address_length;
  }
  if (request.operation != Operation::sendmsg && request.operation != Operation::sendmmsg) return 0;
  struct First {
    unsigned char *address;
    std::int64_t length;
  } first{address, 0};
  auto take = [](void *context, const unsigned char *named, std::int64_t length) {
    auto &found = *static_cast<First *>(context);
    found.length = std::clamp<std::int64_t>(length, 0, max_address_size);
    std::memcpy(found.address, named, static_cast<std::size_t>(found.length));
    return false;
  };
  each_destination(memory, request, take, &first);
  return first.length;
}

}  // namespace zoq::seccomp

/*
 * Turns a system call's number and registers into a Request: which operation it is, and the
 * address or messages that it names, read from the caller's memory through the given reader.
 * read_request finds the architecture, then the operation, unpacking socketcall's array where
 * there is one, then fills that operation's fields. For messages it records only whether a
 * destination is named; each_destination takes the filled Request and reads the headers again to
 * hand over each address. SilentSwitchScan works apart from these and keeps its state between
 * calls, as an environment comes in pieces.
 */
#include "decode.hpp"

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
  // A register of 0x100000010 gives 16, and 0xffffffff gives -1, which read_address rejects.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value & low_word));
}

// Little-endian, whatever the alignment of bytes: it starts from the last one, so 10 00 00 00
// (hex) gives 16. size is 8 at most, or the first bytes shifted in are lost.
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
  return Operation::other;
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
      {socketcall::socket, Operation::socket, 3},     {socketcall::connect, Operation::connect, 3},
      {socketcall::sendto, Operation::sendto, 6},     {socketcall::sendmsg, Operation::sendmsg, 3},
      {socketcall::sendmmsg, Operation::sendmmsg, 4}, {socketcall::bind, Operation::bind, 3},
      {socketcall::listen, Operation::listen, 2},
  };
  const Entry *end = std::end(entries);
  const Entry *entry =
      std::find_if(std::begin(entries), end, [call](const Entry &e) { return e.call == call; });
  // words stays as it was here, so the caller must look at the operation before it uses words.
  if (entry == end) return Operation::other;
  words = entry->words;
  return entry->operation;
}

// A socket address of length bytes at pointer, as the kernel copies one:
// none longer than max_address_size.
bool read_address(const Memory &memory, std::uint64_t pointer, std::int64_t length,
                  unsigned char *address) {
  // Length 0 succeeds without a read and leaves address unfilled. The sign is checked before the
  // cast to size_t, which would make a huge size of -1.
  return length == 0 || (length > 0 && length <= static_cast<std::int64_t>(max_address_size) &&
                         read(memory, pointer, address, static_cast<std::size_t>(length)));
}

}  // namespace

MessageName message_name(const unsigned char *header, Abi abi) {
  // msg_name, a pointer, then msg_namelen, an int.
  if (abi == Abi::wide) return {load(header, 8), load(header + 8, 4)};
  return {load(header, 4), load(header + 4, 4)};
}

// The kernel sends to no address where msg_name is null or msg_namelen 0.
Destination message_destination(const Memory &memory, Abi abi, std::uint64_t address) {
  // Room for the larger layout, of which only the caller's own size is read: a narrow header may
  // end where its readable memory does.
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
    // The first message that is not without a destination decides, be it named or unreadable;
    // those after it are not looked at. A count of 0 gives none.
    if (each != Destination::none) return each;
  }
  return Destination::none;
}

// False where a header or an address cannot be read, or where visit returns false, which ends the
// walk. The address given to visit lives only until visit returns.
bool each_destination(const Memory &memory, const Request &request, DestinationVisit visit,
                      void *context) {
  bool multi = request.operation == Operation::sendmmsg;
  std::uint64_t count = std::min(request.message_count, max_messages);
  std::size_t stride = multi ? multi_message_size(request.abi) : 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    unsigned char header[message_header_size(Abi::wide)];
    if (!read(memory, request.messages + i * stride, header, message_header_size(request.abi)))
      return false;
    MessageName name = message_name(header, request.abi);
    std::int64_t length = as_int(name.length);
    // A message without a destination is passed over and visit never hears of it, so true can also
    // mean that there was nothing to visit.
    if (name.address == 0 || length == 0) continue;
    unsigned char address[max_address_size];
    if (!read_address(memory, name.address, length, address) || !visit(context, address, length))
      return false;
  }
  return true;
}

// A 32-bit process's arguments are 32 bits wide; the kernel ignores the rest.
Request read_request(const Memory &memory, const seccomp_data &call) {
  Request request;
  const Architecture *arch = architecture_of(call.arch);
  if (arch == nullptr) return request;
  request.abi = arch->abi;
  std::uint64_t args[6];
  for (std::size_t i = 0; i < 6; ++i)
    args[i] = arch->abi == Abi::wide ? call.args[i] : call.args[i] & low_word;
  auto nr = static_cast<std::uint32_t>(call.nr);
  // 0 stands for an architecture without socketcall; unchecked, it would match x86-64's call
  // number 0, which is read.
  if (arch->socketcall != 0 && nr == arch->socketcall) {
    std::size_t words = 0;
    request.operation = socketcall_operation(args[0], words);
    if (request.operation == Operation::other) return request;
    unsigned char bytes[6 * 4];
    // Only the words that the operation takes: listen's 2 are 8 bytes, and asking for all 24 could
    // fail on an array that is whole.
    request.arguments_readable = read(memory, args[1], bytes, words * 4);
    if (!request.arguments_readable) return request;
    // From here on args looks as if the call had been made directly: args[0] was socketcall's
    // operation and is now that operation's first argument.
    for (std::size_t i = 0; i < 6; ++i) args[i] = i < words ? load(bytes + 4 * i, 4) : 0;
  } else {
    request.operation = operation_of(nr, *arch);
  }

  std::copy(std::begin(args), std::end(args), std::begin(request.arguments));
  // A descriptor only for the operations that take one first; for socket this is the family.
  request.socket = args[0];
  switch (request.operation) {
    case Operation::socket:
      request.family = args[0] & low_word;
      request.type = args[1] & low_word;
      break;
    case Operation::connect:
      request.address_length = as_int(args[2]);
      // With length 0 this is true though no byte of the address was filled in, so address_length
      // has to be looked at too.
      request.address_readable =
          read_address(memory, args[1], request.address_length, request.address);
      break;
    case Operation::sendto:
      // The pointer alone decides here, so a non-null one with length 0 still counts as named.
      request.destination = args[4] == 0 ? Destination::none : Destination::named;
      request.address_length = as_int(args[5]);
      // Also false where no destination is given: destination tells that apart from an address
      // that could not be read.
      request.address_readable =
          request.destination == Destination::named &&
          read_address(memory, args[4], request.address_length, request.address);
      break;
    case Operation::sendmsg:
      request.destination = message_destination(memory, arch->abi, args[1]);
      request.messages = args[1];
      request.message_count = 1;
      break;
    case Operation::sendmmsg:
      // Kept as the caller gave it; the walks over the messages apply max_messages themselves.
      request.message_count = args[2] & low_word;
      request.destination = messages_destination(memory, arch->abi, args[1], request.message_count);
      request.messages = args[1];
      break;
    case Operation::bind:
    case Operation::listen:
    case Operation::exec:
    case Operation::other:
      break;
  }
  return request;
}

// An entry is the switch where its name is, up to its first '='.
void SilentSwitchScan::feed(const char *bytes, std::size_t size) {
  constexpr std::size_t name_length = sizeof silent_switch - 1;
  // matched_ and mismatched_ carry over from the last piece, so a name split between two is still
  // found. Once found_ is set, further pieces change nothing.
  for (std::size_t i = 0; i < size && !found_; ++i) {
    if (bytes[i] == '\0') {
      matched_ = 0;
      mismatched_ = false;
    } else if (!mismatched_) {
      // After the whole name only '=' will do, which rules out a longer name that begins with the
      // switch's.
      char expected = matched_ < name_length ? silent_switch[matched_] : '=';
      mismatched_ = bytes[i] != expected;
      found_ = !mismatched_ && ++matched_ == name_length + 1;
    }
  }
}

}  // namespace zoq::seccomp

#include "parapet/recordstream.h"

#include <algorithm>
#include <mutex>

#include "util/gofmt.h"

namespace nk::parapet {
namespace wire {

void Fail(const std::string& what) { throw Failure(what); }
std::string ShownName(std::string_view name) {
  constexpr size_t kMax = 64;
  if (name.size() <= kMax) return util::gofmt("%q", std::string(name));
  return util::gofmt("%q...", std::string(name.substr(0, kMax)));
}
void FailEndOfMessage() { Fail("unexpected end of message"); }
void FailCountByte() { Fail("invalid unsigned integer count byte"); }
void FailLength(uint64_t n) { Fail("length " + std::to_string(n) + " exceeds the bytes left"); }
void FailBudget() {
  Fail("value needs more memory than its message's budget of " + std::to_string(kBudgetPerByte) +
       " bytes per byte received, at most " + std::to_string(kMaxBudget >> 20) + " MiB");
}

void Out::Grow(size_t n) {
  size_t used = size();
  size_t cap = std::max({2 * static_cast<size_t>(end_ - buf_.get()), used + n, size_t{4096}});
  auto bigger = std::make_unique_for_overwrite<char[]>(cap);
  if (used) std::memcpy(bigger.get(), buf_.get(), used);
  buf_ = std::move(bigger);
  p_ = buf_.get() + used;
  end_ = buf_.get() + cap;
}

namespace {

// Calls f(field number) for each field present in a record of n fields.
template <class F>
void ForFields(In& in, int n, F&& f) {
  int field = -1;
  for (;;) {
    uint64_t delta = in.Uint();
    if (delta == 0) return;
    if (delta > static_cast<uint64_t>(n - 1 - field))
      Fail("field number out of range in a type definition");
    field += static_cast<int>(delta);
    f(field);
  }
}

int64_t TypeRef(In& in) {
  int64_t id = in.Int();
  if (id <= 0) Fail("invalid type id " + std::to_string(id) + " in a type definition");
  return id;
}

void ParseCommon(In& in, WireType& w) {
  ForFields(in, 2, [&](int f) {
    if (f == 0) {
      w.name.assign(in.Bytes());
    } else {
      in.Int();  // the type's own number, informative
    }
  });
}

struct DepthGuard {
  explicit DepthGuard(In& in) : in(in) {
    if (++in.depth > kMaxDepth) Fail("values nested too deeply");
  }
  ~DepthGuard() { in.depth--; }
  In& in;
};

}  // namespace

WireType ParseWireType(In& in, size_t max_fields) {
  WireType w;
  int kinds = 0;
  ForFields(in, 7, [&](int kind) {
    kinds++;
    w.kind = static_cast<WireType::Kind>(kind);
    switch (kind) {
      case WireType::kArray:
        ForFields(in, 3, [&](int f) {
          if (f == 0) ParseCommon(in, w);
          if (f == 1) w.elem = TypeRef(in);
          if (f == 2) w.len = in.Int();
        });
        if (w.len < 0) Fail("negative array length in a type definition");
        break;
      case WireType::kSlice:
        ForFields(in, 2, [&](int f) {
          if (f == 0) ParseCommon(in, w);
          if (f == 1) w.elem = TypeRef(in);
        });
        break;
      case WireType::kStruct:
        ForFields(in, 2, [&](int f) {
          if (f == 0) ParseCommon(in, w);
          if (f == 1) {
            size_t n = in.Count(2);
            if (n > max_fields) Fail("type definitions of more than the stream's limit of fields");
            w.fields.resize(n);
            for (auto& field : w.fields) {
              ForFields(in, 2, [&](int g) {
                if (g == 0) field.name.assign(in.Bytes());
                if (g == 1) field.id = TypeRef(in);
              });
              if (field.id == 0)
                Fail("field " + ShownName(field.name) + " without a type in a type definition");
            }
          }
        });
        break;
      case WireType::kMap:
        ForFields(in, 3, [&](int f) {
          if (f == 0) ParseCommon(in, w);
          if (f == 1) w.key = TypeRef(in);
          if (f == 2) w.elem = TypeRef(in);
        });
        break;
      default:
        ForFields(in, 1, [&](int) { ParseCommon(in, w); });
    }
  });
  if (kinds != 1) Fail("a type definition must define exactly one kind of type");
  if ((w.kind == WireType::kArray || w.kind == WireType::kSlice || w.kind == WireType::kMap) &&
      w.elem == 0) {
    Fail("type definition without an element type");
  }
  if (w.kind == WireType::kMap && w.key == 0) Fail("map definition without a key type");
  return w;
}

void Skip(In& in, int64_t id) {
  DepthGuard guard(in);
  switch (id) {
    case kBool:
    case kInt:
    case kUint:
    case kFloat:
      in.Uint();
      return;
    case kBytes:
    case kString:
      in.Bytes();
      return;
    case kComplex:
      in.Uint();
      in.Uint();
      return;
    case kInterface:
      if (!in.Bytes().empty()) Fail("interface values are not supported");
      return;
  }
  auto it = in.types->find(id);
  if (it == in.types->end()) Fail("type id " + std::to_string(id) + " is not defined");
  const WireType& w = it->second;
  switch (w.kind) {
    case WireType::kArray: {
      size_t n = in.Count();
      if (static_cast<int64_t>(n) != w.len) Fail("array length mismatch");
      for (size_t i = 0; i < n; i++) Skip(in, w.elem);
      return;
    }
    case WireType::kSlice: {
      size_t n = in.Count();
      for (size_t i = 0; i < n; i++) Skip(in, w.elem);
      return;
    }
    case WireType::kMap: {
      size_t n = in.Count(2);
      for (size_t i = 0; i < n; i++) {
        Skip(in, w.key);
        Skip(in, w.elem);
      }
      return;
    }
    case WireType::kStruct: {
      size_t field = static_cast<size_t>(-1);
      for (;;) {
        uint64_t delta = in.Uint();
        if (delta == 0) return;
        if (delta > w.fields.size() - (field + 1)) Fail("field number out of range");
        field += delta;
        Skip(in, w.fields[field].id);
      }
    }
    default:
      in.Bytes();
  }
}

}  // namespace wire

namespace detail {
namespace {

std::mutex numbering_mu;
int64_t next_id = 65;  // guarded by numbering_mu

void Assign(const TypeDesc& d, std::vector<const TypeDesc*>& fresh) {
  if (d.kind == TypeDesc::kBuiltin || d.id.load(std::memory_order_relaxed) != 0) return;
  d.id.store(next_id++, std::memory_order_relaxed);
  fresh.push_back(&d);
  if (d.kind == TypeDesc::kStruct) {
    for (const auto& f : d.fields) Assign(*f.second(), fresh);
  }
  if (d.key) Assign(*d.key(), fresh);
  if (d.elem) Assign(*d.elem(), fresh);
}

void Common(std::string& b, const TypeDesc& d) {
  wire::PutUint(b, 1);  // field 0 of every definition kind: the common part
  int last = -1;
  if (!d.name.empty()) {
    wire::PutUint(b, 1);
    wire::PutString(b, d.name);
    last = 0;
  }
  wire::PutUint(b, static_cast<uint64_t>(1 - last));
  wire::PutInt(b, IdOf(d));
  b.push_back(0);
}

std::string Definition(const TypeDesc& d) {
  std::string b;
  wire::PutInt(b, -IdOf(d));
  switch (d.kind) {
    case TypeDesc::kSlice:
      wire::PutUint(b, 2);
      Common(b, d);
      wire::PutUint(b, 1);
      wire::PutInt(b, IdOf(*d.elem()));
      break;
    case TypeDesc::kStruct:
      wire::PutUint(b, 3);
      Common(b, d);
      if (!d.fields.empty()) {
        wire::PutUint(b, 1);
        wire::PutUint(b, d.fields.size());
        for (const auto& [name, desc] : d.fields) {
          wire::PutUint(b, 1);
          wire::PutString(b, name);
          wire::PutUint(b, 1);
          wire::PutInt(b, IdOf(*desc()));
          b.push_back(0);
        }
      }
      break;
    case TypeDesc::kMap:
      wire::PutUint(b, 4);
      Common(b, d);
      wire::PutUint(b, 1);
      wire::PutInt(b, IdOf(*d.key()));
      wire::PutUint(b, 1);
      wire::PutInt(b, IdOf(*d.elem()));
      break;
    default:  // Time: a self-encoded value
      wire::PutUint(b, 5);
      Common(b, d);
  }
  b.push_back(0);  // end of the kind's record
  b.push_back(0);  // end of the definition record
  return b;
}

uint64_t BigEndian(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

}  // namespace

void Number(const TypeDesc& d) {
  std::lock_guard lock(numbering_mu);
  std::vector<const TypeDesc*> fresh;
  Assign(d, fresh);
  for (const TypeDesc* t : fresh) t->def = Definition(*t);
}

char* PutTimeAt(char* q, const Time& t) {
  int16_t off = -1;
  if (!t.IsUTC()) {
    if (t.Offset() % 60 != 0) wire::Fail("Time.MarshalBinary: zone offset has fractional minute");
    int32_t m = t.Offset() / 60;
    if (m == -1 || m < -32768 || m > 32767)
      wire::Fail("Time.MarshalBinary: unexpected zone offset");
    off = static_cast<int16_t>(m);
  }
  char* v = q;
  v[0] = 15;
  v[1] = 1;
  auto sec = static_cast<uint64_t>(t.AbsSeconds());
  for (int i = 0; i < 8; i++) v[2 + i] = static_cast<char>(sec >> (56 - 8 * i));
  auto ns = static_cast<uint32_t>(t.Nanoseconds());
  for (int i = 0; i < 4; i++) v[10 + i] = static_cast<char>(ns >> (24 - 8 * i));
  v[14] = static_cast<char>(static_cast<uint16_t>(off) >> 8);
  v[15] = static_cast<char>(off);
  return q + 16;
}

Time GetTime(wire::In& in) {
  auto s = in.Bytes();
  auto* p = reinterpret_cast<const uint8_t*>(s.data());
  if (s.empty()) wire::Fail("Time.UnmarshalBinary: no data");
  if (p[0] != 1 && p[0] != 2) wire::Fail("Time.UnmarshalBinary: unsupported version");
  if (s.size() != (p[0] == 1 ? 15u : 16u)) wire::Fail("Time.UnmarshalBinary: invalid length");
  auto sec = static_cast<int64_t>(BigEndian(p + 1, 8));
  auto nsec = static_cast<int32_t>(BigEndian(p + 9, 4));
  if (nsec < 0 || nsec >= 1000000000) wire::Fail("Time.UnmarshalBinary: nanoseconds out of range");
  int32_t offset = static_cast<int16_t>(BigEndian(p + 13, 2)) * 60;
  if (p[0] == 2) offset += static_cast<int8_t>(p[15]);
  return Time::FromAbs(sec, nsec, offset, offset == -60);
}

}  // namespace detail

util::Error RecordEncoder::SendTypes(const detail::TypeDesc& d) {
  if (d.kind == detail::TypeDesc::kBuiltin || sent_.count(&d)) return {};
  Begin();
  buf_.Append(d.def.data(), d.def.size());
  if (auto err = Finish()) return err;
  sent_.insert(&d);  // before its components, which may lead back to it
  if (d.kind == detail::TypeDesc::kStruct) {
    for (const auto& f : d.fields) {
      if (auto err = SendTypes(*f.second())) return err;
    }
  }
  if (d.key) {
    if (auto err = SendTypes(*d.key())) return err;
  }
  if (d.elem) return SendTypes(*d.elem());
  return {};
}

util::Error RecordEncoder::Broken(const util::Error& err) {
  broken_ = util::Error("record stream broken by an earlier write: " + err.What());
  return err;
}

void RecordEncoder::Begin() {
  buf_.Clear();
  buf_.Room(kCountRoom);
  buf_.Advance(kCountRoom);
}

util::Error RecordEncoder::Finish() {
  char count[kCountRoom];
  size_t n = wire::UintForm(buf_.size() - kCountRoom, count);
  size_t start = kCountRoom - n;
  std::memcpy(buf_.data() + start, count, n);
  return w_.Write(buf_.View().substr(start));
}

util::Error RecordDecoder::Failed(const char* what) {
  util::Error err(what);
  failed_ =
      IsEndOfStream(err) ? err : util::Error(std::string("record decoder failed earlier: ") + what);
  return err;
}

RecordDecoder::Have RecordDecoder::Want(size_t n) {
  while (len_ - pos_ < n) {
    if (pos_ > 0 && cap_ - pos_ < n) {  // no room behind pos_: move what is left to the front
      std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    if (len_ == cap_) {
      size_t cap = std::max(kReadChunk, std::min(2 * cap_, n));
      auto bigger = std::make_unique_for_overwrite<char[]>(cap);
      if (len_) std::memcpy(bigger.get(), buf_.get(), len_);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
    // What the message lacks and at most a chunk more, so that little is left over to move.
    size_t room = std::min(cap_ - len_, n - (len_ - pos_) + kReadChunk);
    auto r = r_.Read(buf_.get() + len_, room);
    if (r.err) {
      if (IsWouldBlock(r.err)) return Have::kLater;
      wire::Fail(r.err.What());
    }
    if (r.value == 0) return Have::kEnd;
    len_ += std::min(r.value, room);
  }
  return Have::kAll;
}

bool RecordDecoder::ReadMessage() {
  if (Have h = Want(1); h != Have::kAll) {
    if (h == Have::kLater) return false;
    wire::Fail(std::string(kEndOfStream));
  }
  auto c = static_cast<uint8_t>(buf_[pos_]);
  size_t head = c < 0x80 ? 1 : 1 + static_cast<uint8_t>(-static_cast<int8_t>(c));
  if (head > 9) wire::Fail("invalid message length");
  if (Have h = Want(head); h != Have::kAll) {
    if (h == Have::kLater) return false;
    wire::Fail("unexpected EOF");
  }
  auto* at = reinterpret_cast<const uint8_t*>(buf_.get() + pos_);
  wire::In h{at, at + head};
  uint64_t count = h.Uint();
  if (count == 0) wire::Fail("empty message");
  if (count > maxMessage_) {
    wire::Fail("message of " + std::to_string(count) + " bytes exceeds the limit of " +
               std::to_string(maxMessage_));
  }
  // pos_ stays on the message's start until it is whole, which a reader that would block needs.
  if (Have h = Want(head + count); h != Have::kAll) {
    if (h == Have::kLater) return false;
    wire::Fail("unexpected EOF");
  }
  at = reinterpret_cast<const uint8_t*>(buf_.get() + pos_ + head);
  lastMessage_ = count;
  lastBudget_ = MessageBudget(count);
  in_ = wire::In{at, at + count, &types_, 0, lastBudget_};
  pos_ += head + count;
  return true;
}

void RecordDecoder::ShrinkBuffer() {
  const size_t left = len_ - pos_;
  if (cap_ <= 2 * kReadChunk || left > kReadChunk) return;
  auto smaller = std::make_unique_for_overwrite<char[]>(kReadChunk);
  if (left) std::memcpy(smaller.get(), buf_.get() + pos_, left);
  buf_ = std::move(smaller);
  cap_ = kReadChunk;
  len_ = left;
  pos_ = 0;
  in_ = wire::In{nullptr, nullptr, &types_, 0, in_.budget};  // its message is gone
}

int64_t RecordDecoder::NextValue() {
  for (;;) {
    if (!ReadMessage()) return 0;
    int64_t id = in_.Int();
    if (id > 0) return id;
    if (id == 0 || id == std::numeric_limits<int64_t>::min())
      wire::Fail("invalid type id " + std::to_string(id));
    id = -id;
    if (id < kFirstDefinedId) wire::Fail("type id " + std::to_string(id) + " cannot be defined");
    if (types_.count(id)) wire::Fail("duplicate type received: " + std::to_string(id));
    if (types_.size() >= defs_.definitions) wire::Fail("too many type definitions");
    wire::WireType w = wire::ParseWireType(in_, defs_.fields - fields_defined_);
    if (in_.Left() != 0) wire::Fail("extra data after a type definition");
    size_t names = w.name.size();
    for (const auto& f : w.fields) names += f.name.size();
    if (names > defs_.nameBytes - name_bytes_)
      wire::Fail("type definitions of more than the stream's limit of name bytes");
    fields_defined_ += w.fields.size();
    name_bytes_ += names;
    types_.emplace(id, std::move(w));
  }
}

uint64_t RecordDecoder::HeldBytes() const {
  // Each node of the tables counted with two words of the allocator's and the table's own.
  constexpr uint64_t kNode = 4 * sizeof(void*);
  return cap_ + name_bytes_ + fields_defined_ * sizeof(wire::WireType::Field) +
         types_.size() * (sizeof(wire::TypeTable::value_type) + kNode) +
         reach_defined_.size() * (sizeof(int64_t) + kNode) +
         plans_.size() * (sizeof(detail::Plan) + sizeof(decltype(plans_)::value_type) + kNode) +
         fields_defined_ * sizeof(detail::Plan::Field);
}

const wire::WireType* RecordDecoder::Find(int64_t id) const {
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : &it->second;
}

void RecordDecoder::CheckDefined(int64_t id, int depth) {
  // Once found, for good: definitions are never taken back, so each type is walked once.
  std::unordered_set<int64_t> seen;
  CheckReach(id, seen, depth);
  reach_defined_.insert(seen.begin(), seen.end());
}

void RecordDecoder::CheckReach(int64_t id, std::unordered_set<int64_t>& seen, int depth) const {
  if ((id >= kBool && id <= kInterface) || reach_defined_.count(id)) return;
  const wire::WireType* w = id >= kFirstDefinedId ? Find(id) : nullptr;
  if (!w) wire::Fail("type id " + std::to_string(id) + " is not defined");
  if (!seen.insert(id).second) return;
  if (depth > kMaxDepth) wire::Fail("types nested too deeply");
  for (const auto& f : w->fields) CheckReach(f.id, seen, depth + 1);
  if (w->key) CheckReach(w->key, seen, depth + 1);
  if (w->elem) CheckReach(w->elem, seen, depth + 1);
}

}  // namespace nk::parapet

/*
 * Encodes instruction packets and parses status packets for the Feetech and Dynamixel 2.0
 * framings, and runs request/reply exchanges with motors over one serial port. A PacketBus gets
 * its Codec from make_codec. Each exchange checks its arguments, takes the port's exchange mutex
 * and sends through send, which first drops stale input. collect then feeds the growing receive
 * buffer to Codec::parse until every wanted id has answered or the deadline passes. parse works
 * incrementally: it returns garbage and consumed counts so the caller can erase bytes from the
 * front while keeping a partial packet for the next read. fail_missing and check_status turn
 * failed exchanges into BusError or BusTimeout; scan changes the baud rate and timeout and
 * restores both afterwards.
 */
#include "protocol.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>

namespace lr {

namespace {

// First position from which buf matches the header pattern, counting a match that runs off the
// end of the buffer (the rest of the header may still arrive); n when there is none.
size_t find_header(const uint8_t* buf, size_t n, const uint8_t* pat, size_t patlen) {
    // Tries each start h and counts how far the pattern matches. Example: buf {12 FF} with pattern
    // FF FF fails at h=0, then at h=1 the match reaches the end of the buffer, so 1 is returned
    // and the lone FF is kept as a possible header start. An empty buffer returns 0.
    for (size_t h = 0; h < n; ++h) {
        size_t k = 0;
        while (k < patlen && h + k < n && buf[h + k] == pat[k]) ++k;
        if (k == patlen || h + k == n) return h;
    }
    return n;
}

// Only the bytes before h are dropped, so consumed equals garbage and any partial packet stays in
// the buffer for the next call.
ParseResult need_more(size_t garbage) {
    ParseResult r;
    r.kind = ParseResult::kNeedMore;
    r.garbage = garbage;
    r.consumed = garbage;
    return r;
}

// Writes size bytes, least significant first, and drops higher bits. Example: 0x1234 with size 2
// gives 34 12.
Bytes little_endian(uint32_t value, int size) {
    Bytes out;
    for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

// Reads at most four bytes, least significant first; an empty vector gives 0.
uint32_t from_little_endian(const Bytes& b) {
    uint32_t v = 0;
    for (size_t i = 0; i < b.size() && i < 4; ++i) v |= static_cast<uint32_t>(b[i]) << (8 * i);
    return v;
}

// Truncates to whole milliseconds.
std::string ms_text(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Feetech

uint8_t FeetechCodec::checksum(const uint8_t* body, size_t n) {
    // Sums the bytes, inverts the sum and keeps the low byte. Example: 01 02 01 sums to 4, so the
    // checksum is 0xFB.
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += body[i];
    return static_cast<uint8_t>(~sum & 0xFF);
}

Bytes FeetechCodec::encode(uint8_t id, uint8_t instr, const Bytes& params) const {
    // The length byte holds params + 2, so 253 parameters is the most that still fits in 255.
    if (params.size() > 253) throw std::invalid_argument("too many parameters for one Feetech packet");
    Bytes p{0xFF, 0xFF, id, static_cast<uint8_t>(params.size() + 2), instr};
    for (uint8_t b : params) p.push_back(b);
    // The checksum skips the two FF header bytes and covers id, length, instruction and
    // parameters.
    p.push_back(checksum(p.data() + 2, p.size() - 2));
    return p;
}

ParseResult FeetechCodec::parse(const uint8_t* buf, size_t n) const {
    static const uint8_t kHeader[] = {0xFF, 0xFF};
    size_t from = 0;
    for (;;) {
        // find_header searches from the resume point; its result is relative to from, so it is
        // shifted back to a buffer index.
        size_t h = from + find_header(buf + from, n - from, kHeader, 2);
        // Without id and length bytes the packet size is unknown, so the bytes from h onward are
        // kept.
        if (h + 4 > n) return need_more(h);
        uint8_t id = buf[h + 2];
        uint8_t len = buf[h + 3];
        if (id == 0xFF || len < 2) {  // a longer run of FF, or no room for error and checksum
            from = h + 1;
            continue;
        }
        // total is the two header bytes plus the id and length bytes plus len bytes. Example: len
        // 4 gives 8 bytes: FF FF id 04 err p1 p2 ck.
        size_t total = 4 + static_cast<size_t>(len);
        if (h + total > n) return need_more(h);
        ParseResult r;
        r.garbage = h;
        r.consumed = h + total;
        r.status.id = id;
        // The checksum covers total - 3 bytes from the id onward. A mismatch still consumes the
        // whole packet and reports the id it claimed, so the caller can tell whose reply was
        // damaged.
        if (checksum(buf + h + 2, total - 3) != buf[h + total - 1]) {
            r.kind = ParseResult::kBadChecksum;
            return r;
        }
        r.kind = ParseResult::kPacket;
        r.status.error = buf[h + 4];
        // The parameters lie between the error byte and the trailing checksum; with len 2 there
        // are none.
        r.status.params.assign(buf + h + 5, buf + h + total - 1);
        return r;
    }
}

// Uses the codec's address width for both fields. Example for Dynamixel: address 132 and size 4
// give 84 00 04 00; Feetech gives one byte each.
Bytes Codec::register_ref(int address, int size) const {
    Bytes out = address_bytes(address);
    Bytes len = address_bytes(size);  // the length field has the width of an address
    out.insert(out.end(), len.begin(), len.end());
    return out;
}

// Joins the names of the set bits in ascending bit order. Example: 0x24 sets bits 2 and 5 and
// gives "overheat, overload"; 0 gives "none".
std::string FeetechCodec::describe_error(int error) const {
    static const char* kBits[] = {"input voltage", "angle sensor", "overheat", "overcurrent",
                                  "angle limit",   "overload",     "bit 6",    "bit 7"};
    std::string out;
    for (int b = 0; b < 8; ++b) {
        if (error & (1 << b)) {
            if (!out.empty()) out += ", ";
            out += kBits[b];
        }
    }
    return out.empty() ? "none" : out;
}

// ---------------------------------------------------------------------------------------------
// Dynamixel Protocol 2.0

namespace {
// Builds an MSB-first lookup table for polynomial 0x8005. Each entry is the CRC of one byte placed
// in the high half; kCrcTable is built from it once, during static initialisation.
std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x8005) : static_cast<uint16_t>(c << 1);
        t[i] = c;
    }
    return t;
}
const std::array<uint16_t, 256> kCrcTable = make_crc_table();
// parse treats a length field above this as a false header. This keeps it from waiting for a huge
// packet announced by corrupted bytes.
constexpr size_t kMaxDynamixelLength = 1024;
}  // namespace

// Table-driven CRC with initial value 0 and no final xor. Each step indexes the table with the
// high byte of the CRC xored with the next data byte.
uint16_t DynamixelCodec::crc16(const uint8_t* data, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

// Inserts an extra FD after each FF FF FD found in the body. Example: 55 FF FF FD becomes 55 FF FF
// FD FD. The test looks only at bytes of the unstuffed body.
Bytes DynamixelCodec::stuff(const Bytes& body) {
    Bytes out;
    out.reserve(body.size() + body.size() / 3);
    for (size_t i = 0; i < body.size(); ++i) {
        out.push_back(body[i]);
        if (body[i] == 0xFD && i >= 2 && body[i - 1] == 0xFF && body[i - 2] == 0xFF) out.push_back(0xFD);
    }
    return out;
}

// Reverses stuff by skipping an FD that directly follows FF FF FD. The test runs on the received,
// stuffed bytes.
Bytes DynamixelCodec::unstuff(const uint8_t* body, size_t n) {
    Bytes out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(body[i]);
        if (body[i] == 0xFD && i >= 2 && body[i - 1] == 0xFF && body[i - 2] == 0xFF && i + 1 < n && body[i + 1] == 0xFD)
            ++i;  // drop the stuffing byte
    }
    return out;
}

// The length counts the stuffed instruction and parameters plus the two CRC bytes and is written
// low byte first. The CRC covers the header, id, length and stuffed body, and is appended low byte
// first.
Bytes DynamixelCodec::encode(uint8_t id, uint8_t instr, const Bytes& params) const {
    Bytes body{instr};
    body.insert(body.end(), params.begin(), params.end());
    Bytes stuffed = stuff(body);
    size_t len = stuffed.size() + 2;
    if (len > 0xFFFF) throw std::invalid_argument("packet too long for Dynamixel Protocol 2.0");
    Bytes p{0xFF, 0xFF, 0xFD, 0x00, id, static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8)};
    for (uint8_t b : stuffed) p.push_back(b);
    uint16_t crc = crc16(p.data(), p.size());
    p.push_back(static_cast<uint8_t>(crc & 0xFF));
    p.push_back(static_cast<uint8_t>(crc >> 8));
    return p;
}

// Scans for a status packet and steps over whole instruction packets that carry a valid CRC.
ParseResult DynamixelCodec::parse(const uint8_t* buf, size_t n) const {
    static const uint8_t kHeader[] = {0xFF, 0xFF, 0xFD, 0x00};
    size_t from = 0;
    size_t skipped_echo = 0;  // instruction packets (an adapter echoing our own) are not noise
    for (;;) {
        size_t h = from + find_header(buf + from, n - from, kHeader, 4);
        // Seven bytes are needed before anything can be read: four header bytes, the id and two
        // length bytes.
        if (h + 7 > n) {
            ParseResult r = need_more(h);
            // consumed stays h, so skipped instruction packets are still dropped, but they are not
            // counted as garbage.
            r.garbage = h - skipped_echo;
            return r;
        }
        uint8_t id = buf[h + 4];
        size_t len = buf[h + 5] | (static_cast<size_t>(buf[h + 6]) << 8);
        // Below 3 there is no room for the instruction and the CRC. Either bound resumes the
        // search one byte after this header.
        if (len < 3 || len > kMaxDynamixelLength) {
            from = h + 1;
            continue;
        }
        size_t total = 7 + len;
        if (h + total > n) {
            ParseResult r = need_more(h);
            r.garbage = h - skipped_echo;
            return r;
        }
        // The CRC covers everything from the header up to the last two bytes, which hold the
        // received CRC low byte first.
        uint16_t crc = crc16(buf + h, total - 2);
        uint16_t got = static_cast<uint16_t>(buf[h + total - 2] | (buf[h + total - 1] << 8));
        ParseResult r;
        r.garbage = h - skipped_echo;
        r.consumed = h + total;
        r.status.id = id;
        if (crc != got) {
            r.kind = ParseResult::kBadChecksum;
            return r;
        }
        // Byte h+7 is the instruction. Anything other than the status code 0x55 is skipped whole.
        // The CRC test comes first, so a damaged echo is reported as a bad checksum.
        if (buf[h + 7] != 0x55) {
            skipped_echo += total;
            from = h + total;
            continue;
        }
        // A length of 3 holds only the instruction and the CRC, so such a header is treated as
        // noise.
        if (len < 4) {  // a status without its error byte
            from = h + 1;
            continue;
        }
        r.kind = ParseResult::kPacket;
        r.status.error = buf[h + 8];
        // total - 9 bytes run from the instruction to the last parameter. They are unstuffed
        // before the instruction and error bytes are skipped.
        Bytes body = unstuff(buf + h + 7, total - 9);  // instr, error, params
        r.status.params.assign(body.begin() + 2, body.end());
        return r;
    }
}

// The low seven bits index the names, and codes from 8 up are shown as numbers. Bit 7 adds a
// suffix. Example: 0x84 gives "data range error (hardware alert)".
std::string DynamixelCodec::describe_error(int error) const {
    static const char* kErrors[] = {"none",          "result fail", "instruction error", "CRC error",
                                    "data range error", "data length error", "data limit error", "access error"};
    int code = error & 0x7F;
    std::string out = code < 8 ? kErrors[code] : "error " + std::to_string(code);
    if (error & 0x80) out += " (hardware alert)";
    return out;
}

// Only the exact lowercase names are accepted.
std::unique_ptr<Codec> make_codec(const std::string& protocol) {
    if (protocol == "feetech") return std::make_unique<FeetechCodec>();
    if (protocol == "dynamixel") return std::make_unique<DynamixelCodec>();
    throw std::invalid_argument("unknown servo protocol '" + protocol + "' (expected 'feetech' or 'dynamixel')");
}

// ---------------------------------------------------------------------------------------------
// Bus exchanges

PacketBus::PacketBus(std::shared_ptr<SerialPort> port, const std::string& protocol)
    : port_(std::move(port)), codec_(make_codec(protocol)) {
    // codec_ is built in the initialiser list, so an unknown protocol is reported before a missing
    // port.
    if (!port_) throw std::invalid_argument("a port handler is required");
}

void PacketBus::set_timeout_ms(int ms) {
    if (ms <= 0) throw std::invalid_argument("timeout must be positive, got " + std::to_string(ms) + " ms");
    timeout_ms_ = ms;
}

// The address range follows the codec's address width: 0xFF for one byte and 0xFFFF for two.
void PacketBus::check_register(int address, int size) const {
    if (size != 1 && size != 2 && size != 4)
        throw std::invalid_argument("register size must be 1, 2 or 4 bytes, got " + std::to_string(size));
    const int max_address = codec_->address_bytes(0).size() == 1 ? 0xFF : 0xFFFF;
    if (address < 0 || address > max_address) throw std::invalid_argument("register address out of range: " + std::to_string(address));
}

// Ids from 253 up are refused; the broadcast id 0xFE is used only by the bus itself.
void PacketBus::check_id(int id) {
    if (id < 0 || id > 252) throw std::invalid_argument("motor id must be between 0 and 252, got " + std::to_string(id));
}

// Allows the time to send and receive the given byte counts plus the timeout. Example: with 10 µs
// per byte, 20 bytes sent, 12 expected and a 50 ms timeout, the deadline is 50.32 ms away.
Clock::time_point PacketBus::deadline_for(size_t sent, size_t expected) const {
    return Clock::now() + port_->byte_time() * static_cast<long>(sent + expected) + std::chrono::milliseconds(timeout_ms_);
}

// The packet is encoded before input is discarded, so a packet refused by encode leaves the port
// untouched.
void PacketBus::send(uint8_t id, uint8_t instr, const Bytes& params) {
    Bytes packet = codec_->encode(id, instr, params);
    port_->discard_input();  // replies to earlier exchanges that came too late
    port_->write_all(packet.data(), packet.size(),
                     Clock::now() + port_->byte_time() * static_cast<long>(packet.size()) + std::chrono::milliseconds(timeout_ms_));
}

// The inner loop parses until parse needs more bytes. A packet from an id not in missing, or a
// second packet from the same id, is dropped. A bad checksum from a wanted id ends the collection
// at once; from any other id the packet counts as garbage.
PacketBus::Collected PacketBus::collect(const std::vector<int>& wanted, Clock::time_point deadline, bool give_up_on_noise) {
    Collected c;
    Bytes buf;
    std::set<int> missing(wanted.begin(), wanted.end());
    // The quiet gap is the longer of 3 ms and 20 byte times.
    const auto idle_gap = std::max<Clock::duration>(std::chrono::milliseconds(3), port_->byte_time() * 20);
    auto last_byte = Clock::now();
    // Bytes taken once the time was up: what had arrived by then, which the port's input buffer
    // (4 KiB) bounds; beyond that a device streams without end and the exchange ends.
    size_t late_bytes = 0;
    constexpr size_t kLateLimit = 4096;
    uint8_t chunk[512];
    for (;;) {
        for (;;) {
            ParseResult r = codec_->parse(buf.data(), buf.size());
            c.garbage += r.garbage;
            if (r.kind == ParseResult::kPacket) {
                if (missing.erase(r.status.id)) c.statuses[r.status.id] = std::move(r.status);
                // A status from a motor not asked now is a late reply: dropped, not noise.
            } else if (r.kind == ParseResult::kBadChecksum) {
                if (missing.count(r.status.id)) {
                    c.bad_checksum_id = r.status.id;
                    return c;
                }
                // garbage already counts the bytes before the bad packet; this adds the packet
                // itself.
                c.garbage += r.consumed - r.garbage;
            }
            // Bytes are erased even for kNeedMore, which drops the garbage in front of a partial
            // packet.
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(r.consumed));
            if (r.kind == ParseResult::kNeedMore) break;
        }
        if (missing.empty()) return c;
        auto wait_until = deadline;
        // The early stop applies only when noise has arrived and no partial packet is waiting. It
        // then waits only for the quiet gap after the last byte.
        const bool noise_cut = give_up_on_noise && c.garbage > 0 && buf.empty();
        if (noise_cut) wait_until = std::min(deadline, last_byte + idle_gap);
        // The time is judged before the port is read, never between a read and the verdict: a
        // reader that was not running when the reply came (descheduled on a busy machine) still
        // takes it, as a serial port's reader does. Past the time, the read takes what is there
        // without waiting.
        const bool time_up = Clock::now() >= wait_until;
        if (time_up && late_bytes >= kLateLimit) {
            c.pending = buf.size();
            return c;
        }
        size_t got = port_->read_some(chunk, sizeof chunk, wait_until);
        if (got > 0) {
            buf.insert(buf.end(), chunk, chunk + got);
            last_byte = Clock::now();
            if (time_up) late_bytes += got;
            continue;
        }
        // The read ended with nothing; time_up is re-evaluated at the top of the outer loop.
        if (!time_up) continue;  // the wait ended: one more look, with the time judged first
        // The quiet gap ended before the real deadline, so nothing but noise came.
        if (noise_cut && wait_until < deadline) return c;  // only noise came, and then silence
        c.pending = buf.size();
        return c;
    }
}

// Picks the most specific cause in order: bad checksum, partial packet, garbage, then timeout. The
// timeout message reports the time elapsed since started.
void PacketBus::fail_missing(int id, const Collected& c, Clock::time_point started) {
    const std::string who = "motor " + std::to_string(id) + " on " + port_->device();
    if (c.bad_checksum_id == id) throw BusError("reply from " + who + " failed its checksum");
    if (c.pending > 0)
        throw BusError("short reply from " + who + ": only " + std::to_string(c.pending) + " bytes of a packet arrived");
    if (c.garbage > 0)
        throw BusError("garbled reply from " + who + ": " + std::to_string(c.garbage) + " bytes formed no valid packet");
    throw BusTimeout("no reply from " + who + " at " + std::to_string(port_->baudrate()) + " baud within " +
                     ms_text(Clock::now() - started) + " ms");
}

// The error byte is judged before the length. Feetech's error_is_failure is always false, so
// Feetech error bytes reach the caller instead.
void PacketBus::check_status(const Status& s, size_t nparams) {
    if (codec_->error_is_failure(s.error))
        throw BusError("motor " + std::to_string(s.id) + " on " + port_->device() +
                       " reported an error: " + codec_->describe_error(s.error));
    if (s.params.size() != nparams)
        throw BusError("malformed reply from motor " + std::to_string(s.id) + " on " + port_->device() + ": expected " +
                       std::to_string(nparams) + " data bytes, got " + std::to_string(s.params.size()));
}

Status PacketBus::expect_one(int id, size_t nparams, Clock::time_point deadline, bool give_up_on_noise) {
    auto started = Clock::now();
    Collected c = collect({id}, deadline, give_up_on_noise);
    auto it = c.statuses.find(id);
    // fail_missing never returns, so the iterator is only dereferenced when the id was found.
    if (it == c.statuses.end()) fail_missing(id, c, started);
    check_status(it->second, nparams);
    return it->second;
}

// The validated, locked entry point. ping_once is separate so scan can ping while it already holds
// the lock.
Bytes PacketBus::ping(int id) {
    check_id(id);
    std::lock_guard lock(port_->exchange_mutex());
    return ping_once(id, false);
}

Bytes PacketBus::ping_once(int id, bool give_up_on_noise) {
    // The reply carries 0 parameter bytes for Feetech and 3 for Dynamixel.
    const size_t nparams = codec_->ping_reply_size();
    send(static_cast<uint8_t>(id), kPing, {});
    auto deadline = deadline_for(12, codec_->status_size(nparams));
    return expect_one(id, nparams, deadline, give_up_on_noise).params;
}

std::tuple<uint32_t, int, int> PacketBus::read(int address, int size, int id) {
    check_register(address, size);
    check_id(id);
    std::lock_guard lock(port_->exchange_mutex());
    Bytes params = codec_->register_ref(address, size);
    send(static_cast<uint8_t>(id), kRead, params);
    auto deadline = deadline_for(params.size() + 12, codec_->status_size(static_cast<size_t>(size)));
    Status s = expect_one(id, static_cast<size_t>(size), deadline);
    // check_status has ensured exactly size parameter bytes.
    return {from_little_endian(s.params), 0, s.error};
}

int PacketBus::write(int address, int size, int id, uint32_t value) {
    check_register(address, size);
    check_id(id);
    // Size 1 allows values below 256 and size 2 below 65536. Size 4 skips the test, because
    // shifting 1u by 32 is undefined.
    if (size < 4 && value >= (1u << (8 * size)))
        throw std::invalid_argument("value " + std::to_string(value) + " does not fit in " + std::to_string(size) + " bytes");
    std::lock_guard lock(port_->exchange_mutex());
    Bytes params = codec_->address_bytes(address);
    Bytes data = little_endian(value, size);
    params.insert(params.end(), data.begin(), data.end());
    send(static_cast<uint8_t>(id), kWrite, params);
    auto deadline = deadline_for(params.size() + 12, codec_->status_size(0));
    return expect_one(id, 0, deadline).error;
}

// An empty id list returns without touching the port. Duplicates and bad ids are refused before
// any I/O.
std::vector<std::pair<int, uint32_t>> PacketBus::sync_read(int address, int size, const std::vector<int>& ids) {
    check_register(address, size);
    if (ids.empty()) return {};
    std::set<int> seen;
    for (int id : ids) {
        check_id(id);
        if (!seen.insert(id).second) throw std::invalid_argument("motor id " + std::to_string(id) + " given twice");
    }
    std::lock_guard lock(port_->exchange_mutex());
    Bytes params = codec_->register_ref(address, size);
    // The parameters are the register reference followed by one byte per id.
    for (int id : ids) params.push_back(static_cast<uint8_t>(id));
    auto started = Clock::now();
    send(kBroadcastId, kSyncRead, params);
    // The expected reply bytes grow with the number of ids.
    auto deadline = deadline_for(params.size() + 12, codec_->status_size(static_cast<size_t>(size)) * ids.size());
    Collected c = collect(ids, deadline, false);
    std::vector<std::pair<int, uint32_t>> out;
    for (int id : ids) {
        auto it = c.statuses.find(id);
        // The first id in the given order that has no status raises; the results keep the given
        // order.
        if (it == c.statuses.end()) fail_missing(id, c, started);
        check_status(it->second, static_cast<size_t>(size));
        out.emplace_back(id, from_little_endian(it->second.params));
    }
    return out;
}

// Every pair is checked before the lock is taken, so a single bad pair means nothing is sent.
void PacketBus::sync_write(int address, int size, const std::vector<std::pair<int, uint32_t>>& values) {
    check_register(address, size);
    if (values.empty()) return;
    Bytes params = codec_->register_ref(address, size);
    for (const auto& [id, value] : values) {
        check_id(id);
        if (size < 4 && value >= (1u << (8 * size)))
            throw std::invalid_argument("value " + std::to_string(value) + " for motor " + std::to_string(id) +
                                        " does not fit in " + std::to_string(size) + " bytes");
        params.push_back(static_cast<uint8_t>(id));
        Bytes data = little_endian(value, size);
        params.insert(params.end(), data.begin(), data.end());
    }
    std::lock_guard lock(port_->exchange_mutex());
    send(kBroadcastId, kSyncWrite, params);  // no motor answers a synchronised write
}

// Reads until the line goes quiet, then parses offline. The first bytes get timeout_ms; after each
// chunk the wait renews to the longer of 20 ms and 40 byte times. The whole read is capped at 1 s
// after the send.
std::pair<std::vector<int>, bool> PacketBus::broadcast_ping() {
    std::lock_guard lock(port_->exchange_mutex());
    send(kBroadcastId, kPing, {});
    const auto quiet = std::max<Clock::duration>(std::chrono::milliseconds(20), port_->byte_time() * 40);
    const auto first_deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
    const auto hard_deadline = Clock::now() + std::chrono::seconds(1);
    Bytes buf;
    uint8_t chunk[512];
    auto wait_until = first_deadline;
    for (;;) {
        size_t got = port_->read_some(chunk, sizeof chunk, std::min(wait_until, hard_deadline));
        if (got == 0) break;
        buf.insert(buf.end(), chunk, chunk + got);
        wait_until = Clock::now() + quiet;
    }
    std::vector<int> ids;
    bool garbled = false;
    size_t pos = 0;
    // The ids are deduplicated and sorted at the end. Garbage, a bad checksum or a cut-off packet
    // sets the flag.
    while (pos < buf.size()) {
        ParseResult r = codec_->parse(buf.data() + pos, buf.size() - pos);
        if (r.garbage) garbled = true;
        if (r.kind == ParseResult::kNeedMore) {
            // consumed covers only the garbage before a partial packet, so bytes remaining past it
            // mean a packet was cut short.
            if (pos + r.consumed < buf.size()) garbled = true;  // a packet cut short
            break;
        }
        if (r.kind == ParseResult::kBadChecksum) garbled = true;
        else if (std::find(ids.begin(), ids.end(), r.status.id) == ids.end()) ids.push_back(r.status.id);
        pos += r.consumed;
    }
    std::sort(ids.begin(), ids.end());
    return {ids, garbled};
}

// Each rate gets a broadcast ping. If that is garbled, ids 0–252 are pinged one by one, ignoring
// BusError. The baud rate and timeout are restored on both paths; on failure, an error while
// restoring is swallowed so the original exception propagates.
std::vector<std::pair<int, std::vector<int>>> PacketBus::scan(const std::vector<int>& baudrates) {
    std::lock_guard lock(port_->exchange_mutex());
    std::vector<std::pair<int, std::vector<int>>> found;
    const int original = port_->baudrate();
    const int original_timeout = timeout_ms_;
    try {
        for (int baud : baudrates) {
            port_->set_baudrate(baud);
            auto [ids, garbled] = broadcast_ping();
            if (garbled) {
                // Several motors answering at once can collide on a real bus: ask each id alone.
                ids.clear();
                // Individual pings wait at most 10 ms each, and less when the timeout is shorter.
                timeout_ms_ = std::min(original_timeout, 10);
                for (int id = 0; id <= 252; ++id) {
                    try {
                        ping_once(id, true);
                        ids.push_back(id);
                    } catch (const BusError&) {
                    }
                }
                timeout_ms_ = original_timeout;
            }
            // Rates where nothing answered are left out.
            if (!ids.empty()) found.emplace_back(baud, ids);
        }
    } catch (...) {
        timeout_ms_ = original_timeout;
        try {
            port_->set_baudrate(original);
        } catch (...) {
        }
        throw;
    }
    port_->set_baudrate(original);
    return found;
}

}  // namespace lr

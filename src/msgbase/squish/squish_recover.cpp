// Putting an area right after a writer was stopped part way.
//
// While an area is locked, kills and writes change frame links at once but
// keep the index and the base header in memory until the unlock. A process
// killed before its unlock (or between the link writes of one kill) leaves
// frames that no longer agree with the index and the header: an index
// record naming a frame that is free by now, a free chain whose tail has
// moved on, a frame that its neighbours have already linked around. Left so,
// every later kill of those messages fails and a freed frame may be handed
// out again while the index still names it.
//
// Under the region lock the frames are the truth. The repair goes in steps,
// each explained beside it: walk_frames, live_chain, chain_is_sound (and
// clear_leftovers when it is), rebuild_index, relink_frames, write_back.
// Anything the walk cannot explain as a stopped writer is left as it is:
// a step that meets such a thing gives up before anything is written.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "msgbase/services.h"
#include "msgbase/squish/squish_internal.h"

namespace tolvar::squish_internal {

namespace {

// What a lock found last time, per data file, when it and the writes of
// this process left the area sound: a lock that finds the same header and
// lengths needs no walk. Kept for one start of the layer (one run), so a
// run walks each area once at least.
struct SoundState {
  RawBaseHeader header{};
  int64_t data_length = -1;
  int64_t index_length = -1;
};

std::map<std::string, SoundState>& sound_states() {
  static std::map<std::string, SoundState> states;
  return states;
}

struct WalkedFrame {
  uint32_t offset = 0;
  FrameHeader frame;
};

// Frame headers read through one buffer, so a walk over small messages
// costs a few large reads.
class FrameReader {
 public:
  explicit FrameReader(const platform::File& file) : file_(file) {}
  // False when the read failed; `whole` false when the file ends first.
  bool read(uint64_t offset, uint8_t out[frame_header_size], bool& whole) {
    whole = true;
    if (offset < start_ || offset + frame_header_size > start_ + filled_) {
      buffer_.resize(chunk);
      const int64_t got = file_.read_at(offset, buffer_.data(), buffer_.size());
      if (got < 0) return false;
      if (got < static_cast<int64_t>(frame_header_size)) {
        whole = false;
        return true;
      }
      start_ = offset;
      filled_ = static_cast<uint64_t>(got);
    }
    std::copy_n(buffer_.data() + (offset - start_), frame_header_size, out);
    return true;
  }

 private:
  static constexpr std::size_t chunk = 64 * 1024;
  const platform::File& file_;
  std::vector<uint8_t> buffer_;
  uint64_t start_ = 0;
  uint64_t filled_ = 0;
};

SoundState current_state(SquishAreaState& s) {
  SoundState now;
  now.header = s.header_snapshot;
  now.data_length = s.data_file.length();
  now.index_length = s.index_file.length();
  return now;
}

bool same_state(const SoundState& a, const SoundState& b) {
  return a.data_length >= 0 && a.index_length >= 0 && a.header == b.header &&
         a.data_length == b.data_length && a.index_length == b.index_length;
}

// A writer stopped part way leaves a sign at a place a lock can look at
// cheaply: the first kill or replace of a lock puts a record behind the
// count, which stays until the write-back of the index (done front to back)
// has written everything before it; an append links the last frame on and
// writes its record there too; a frame written at the end lies behind
// end_of_data until the header comes; a taken or released free frame moves
// an end of the free chain; the counts and the chain ends change only with
// the base header, which the unlock writes last. An area without any of
// these is as an unlock left it, and its frames need no walk.
bool shows_a_stopped_writer(AreaHandle& area) {
  SquishAreaState& s = state_of(area);
  const IndexCache& cache = *s.index_cache;
  const uint32_t count = decode_base_header(s.header_snapshot).message_count;
  if (cache.records.size() != count) return true;
  for (const IndexRecord& r : cache.records) {
    if (r.frame_offset == 0) return true;
  }
  if (count == 0 ? s.message_head != 0 || s.message_tail != 0
                 : cache.records.front().frame_offset != s.message_head ||
                       cache.records.back().frame_offset != s.message_tail) {
    return true;
  }
  // Frames behind end_of_data: an append, or a replace's new frame, whose
  // header write never came.
  const int64_t data_length = s.data_file.length();
  if (data_length < 0 || static_cast<uint64_t>(data_length) > s.end_of_data) return true;
  const int64_t index_length = s.index_file.length();
  if (index_length < 0) return true;
  if (static_cast<uint64_t>(index_length) >= (uint64_t{count} + 1) * index_record_size) {
    uint8_t raw[index_record_size];
    if (!format_support::read_record(s.index_file, uint64_t{count} * index_record_size, raw,
                                     sizeof raw) ||
        decode_index_record(raw).frame_offset != 0) {
      return true;
    }
  }
  auto chain_end = [&](uint32_t offset, uint16_t kind, bool head) {
    FrameHeader frame;
    return offset != 0 && read_frame_header(area, offset, frame) && frame.kind == kind &&
           (head ? frame.previous : frame.next) == 0;
  };
  if (count != 0 && (!chain_end(s.message_head, frame_message, true) ||
                     !chain_end(s.message_tail, frame_message, false))) {
    return true;
  }
  if ((s.free_head == 0) != (s.free_tail == 0)) return true;
  return s.free_head != 0 &&
         (!chain_end(s.free_head, frame_free, true) || !chain_end(s.free_tail, frame_free, false));
}

}  // namespace

}  // namespace tolvar::squish_internal

namespace tolvar {

void end_squish_areas() { squish_internal::sound_states().clear(); }

}  // namespace tolvar

namespace tolvar::squish_internal {

void remember_sound_state(AreaHandle& area) {
  SquishAreaState& s = state_of(area);
  sound_states()[s.data_path] = current_state(s);
}

void forget_sound_state(AreaHandle& area) { sound_states().erase(state_of(area).data_path); }

namespace {

// The data file's frames as a walk found them.
struct Walk {
  std::vector<WalkedFrame> frames;
  std::unordered_map<uint32_t, std::size_t> at;  // offset -> place in frames
  uint64_t length = 0;                           // the data file's length
  uint64_t end = base_header_size;               // where the whole frames end
  // A message frame whose text had not all reached the file when its
  // writer stopped: the last frame of the file, its data area running past
  // the end. A link to it ends the chain there.
  uint32_t torn = 0;

  const FrameHeader* message_at(uint32_t offset) const {
    auto it = at.find(offset);
    if (it == at.end() || frames[it->second].frame.kind != frame_message) return nullptr;
    return &frames[it->second].frame;
  }
};

// The frames are walked end to end in file order, up to the first that is
// not whole. Nothing when the data file could not be read: nothing is
// changed on what could not be read.
std::optional<Walk> walk_frames(SquishAreaState& s) {
  const int64_t data_length = s.data_file.length();
  if (data_length < 0) return std::nullopt;
  Walk walk;
  walk.length = static_cast<uint64_t>(data_length);
  const uint64_t length = walk.length;
  FrameReader reader(s.data_file);
  uint64_t& end = walk.end;
  while (end + s.frame_header_length <= length && end <= 0xFFFFFFFFu) {
    uint8_t raw[frame_header_size];
    bool whole = true;
    if (!reader.read(end, raw, whole)) return std::nullopt;
    if (!whole) break;
    const FrameHeader frame = decode_frame_header(raw);
    const uint64_t next = end + s.frame_header_length + uint64_t{frame.capacity};
    if (frame.signature != frame_signature || frame.used_length > frame.capacity ||
        (frame.kind != frame_message && frame.kind != frame_free) ||
        (next > length && frame.kind != frame_free) || next > 0xFFFFFFFFu) {
      if (frame.signature == frame_signature && frame.kind == frame_message &&
          frame.used_length <= frame.capacity && next > length && next <= 0xFFFFFFFFu) {
        walk.torn = static_cast<uint32_t>(end);
      }
      break;  // a frame whose header a stopped append never wrote, or damage
    }
    walk.at[static_cast<uint32_t>(end)] = walk.frames.size();
    walk.frames.push_back(WalkedFrame{static_cast<uint32_t>(end), frame});
    end = next;
    // A free frame the disk had no room for ends the frames: it stays free
    // space as a failed append left it.
    if (next > length) break;
  }
  return walk;
}

// Frame -> the index place that names it.
using IndexPlaces = std::unordered_map<uint32_t, std::size_t>;

IndexPlaces index_places(const IndexCache& cache) {
  IndexPlaces indexed;
  for (std::size_t i = 0; i < cache.records.size(); ++i) {
    // A record that names no frame start names a frame that was freed and
    // then taken into a larger one. A frame named twice was freed and taken
    // again by a later message whose record reached the file: the later
    // place is the one that counts.
    indexed[cache.records[i].frame_offset] = i;
  }
  return indexed;
}

struct LiveChain {
  std::vector<uint32_t> chain;  // the live frames from the live head, in order
  std::set<uint32_t> alive;
  bool cut_at_torn = false;  // the chain ran into the torn frame
};

// Each message frame is live when its neighbours still link to it (the
// first link write of a kill or a replace is the one that counts), and the
// live frames, followed from the live head, are the messages in order.
// Nothing when the frames name no one head or the chain misses live frames.
std::optional<LiveChain> live_chain(const Walk& walk, const IndexPlaces& indexed) {
  // A message frame behind another is live while the frame its previous
  // link names still links on to it: that link is the first a kill, a
  // replace or an append writes.
  auto live_behind = [&](const WalkedFrame& w) {
    const FrameHeader* before = walk.message_at(w.frame.previous);
    return before != nullptr && before->next == w.offset;
  };
  // A frame that starts the chain, against one with the same place: the
  // one its next frame links back to (a kill or replace of the first
  // message writes that link first; the next frame's own following kill
  // may have moved this one's next link already, so it is asked only when
  // there are two).
  auto claimed_ahead = [&](const WalkedFrame& w) {
    if (w.frame.next == 0) return true;
    const FrameHeader* after = walk.message_at(w.frame.next);
    return after != nullptr && after->previous == w.offset;
  };

  LiveChain live;
  std::vector<const WalkedFrame*> heads;
  for (const WalkedFrame& w : walk.frames) {
    if (w.frame.kind != frame_message) continue;
    if (w.frame.previous == 0) {
      heads.push_back(&w);
    } else if (live_behind(w)) {
      live.alive.insert(w.offset);
    }
  }
  if (heads.size() == 2) {
    const bool first = claimed_ahead(*heads[0]);
    const bool second = claimed_ahead(*heads[1]);
    if (first != second) {
      heads = {first ? heads[0] : heads[1]};
    } else if (first && heads[0]->frame.next == 0 && heads[1]->frame.next == 0) {
      // A lone message being replaced: its new frame and its old both
      // stand alone; the one the index names (the old form) stays.
      const bool first_indexed = indexed.count(heads[0]->offset) != 0;
      if (first_indexed == (indexed.count(heads[1]->offset) != 0)) return std::nullopt;
      heads = {first_indexed ? heads[0] : heads[1]};
    } else {
      return std::nullopt;
    }
  }
  if (heads.size() > 1) return std::nullopt;
  if (!heads.empty()) live.alive.insert(heads[0]->offset);

  for (uint32_t offset = heads.empty() ? 0 : heads[0]->offset; offset != 0;) {
    if (offset == walk.torn && !live.chain.empty()) {
      live.cut_at_torn = true;  // a new message never finished: given up
      break;
    }
    if (!live.alive.count(offset) || live.chain.size() >= live.alive.size()) return std::nullopt;
    live.chain.push_back(offset);
    offset = walk.message_at(offset)->next;
  }
  if (live.chain.size() != live.alive.size()) return std::nullopt;  // live frames no walk reaches
  return live;
}

// The frames of the walk, in file order, that are not in `kept`.
std::vector<uint32_t> frames_outside(const Walk& walk, const std::set<uint32_t>& kept) {
  std::vector<uint32_t> outside;
  for (const WalkedFrame& w : walk.frames) {
    if (!kept.count(w.offset)) outside.push_back(w.offset);
  }
  return outside;
}

// Sound when the index names the chain and the header and the free chain
// agree with the frames.
bool chain_is_sound(AreaHandle& area, const Walk& walk, const LiveChain& live,
                    std::size_t free_frames) {
  SquishAreaState& s = state_of(area);
  const IndexCache& cache = *s.index_cache;
  const std::vector<uint32_t>& chain = live.chain;
  bool sound =
      !live.cut_at_torn && walk.end <= s.end_of_data && chain.size() == cache.records.size() &&
      s.message_head == (chain.empty() ? 0 : chain.front()) &&
      s.message_tail == (chain.empty() ? 0 : chain.back()) && area.message_count == chain.size();
  for (std::size_t i = 0; sound && i < chain.size(); ++i) {
    sound = cache.records[i].frame_offset == chain[i];
  }
  if (!sound) return false;
  // The free chain: every free frame once, linked both ways, ends named.
  std::set<uint32_t> seen;
  uint32_t previous = 0;
  for (uint32_t offset = s.free_head; offset != 0;) {
    auto it = walk.at.find(offset);
    if (it == walk.at.end() || walk.frames[it->second].frame.kind != frame_free ||
        walk.frames[it->second].frame.previous != previous || !seen.insert(offset).second) {
      return false;
    }
    previous = offset;
    offset = walk.frames[it->second].frame.next;
  }
  return previous == s.free_tail && seen.size() == free_frames;
}

// A sound area keeps its frames, index and header; what a stopped writer
// left beside them goes, so the next lock needs no walk. False when that
// could not be written.
bool clear_leftovers(AreaHandle& area, uint64_t length, bool read_only) {
  SquishAreaState& s = state_of(area);
  // What stood behind the count (a writer's mark, or the record of a
  // message it never linked in).
  const uint64_t behind = uint64_t{area.message_count} * index_record_size;
  const int64_t index_length = s.index_file.length();
  uint8_t raw[index_record_size];
  if (index_length >= 0 && static_cast<uint64_t>(index_length) >= behind + index_record_size &&
      format_support::read_record(s.index_file, behind, raw, sizeof raw) &&
      decode_index_record(raw) != IndexRecord{}) {
    note_repair("the mark of a stopped writer taken off the index");
    if (!read_only) {
      if (!write_index_place(area, area.message_count, IndexRecord{})) return false;
      commit_handle(s.index_file);
    }
  }
  // What lies behind the last frame without being one (a frame whose
  // writer stopped before its header).
  if (length > s.end_of_data) {
    note_repair(std::to_string(length - s.end_of_data) +
                " bytes a stopped writer left behind the last frame cut off");
    if (!read_only) {
      if (!s.data_file.truncate(s.end_of_data)) return fail(err_write, false);
      s.length_seen = s.end_of_data;
      commit_handle(s.data_file);
    }
  }
  return true;
}

struct RebuiltIndex {
  std::vector<IndexRecord> records;
  std::vector<uint32_t> chain;  // the frames the records name, in order
  uint32_t next_uid = 1;
};

// Index and base header are rebuilt from the live chain, and nothing that
// can still be read is given up. The chain is the messages in order; the
// old index names the frames of the messages as the lock found them. A
// chain frame that the index names keeps its record, as long as the kept
// records stay in their order and leave room between them for the frames
// in between: of those pairings, the most are kept (a frame named further
// up was freed and taken again by a later message). A frame in between
// took the place of a record (a replace) and takes the next place's UID. A
// frame behind every record is a new message whose write never got to its
// end (its writer had not said it was done): it is given up, as a failed
// write is, and its source still holds it. Nothing when a place to be kept
// holds no UID.
std::optional<RebuiltIndex> rebuild_index(SquishAreaState& s, const IndexPlaces& indexed,
                                          const std::vector<uint32_t>& chain) {
  const IndexCache& cache = *s.index_cache;
  RebuiltIndex rebuilt;
  rebuilt.records.reserve(chain.size());
  rebuilt.next_uid = s.next_uid == 0 ? 1 : s.next_uid;
  for (const IndexRecord& r : cache.records)
    rebuilt.next_uid = std::max(rebuilt.next_uid, r.uid + 1);
  const std::size_t places = cache.records.size();
  // Chain frame i kept at place p leaves p - i places for the frames before
  // it: kept pairings need p - i never falling along the chain. The longest
  // such run, found as a longest non-decreasing subsequence of p - i.
  std::vector<std::size_t> place_of(chain.size(), places);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto it = indexed.find(chain[i]);
    if (it != indexed.end() && it->second >= i) place_of[i] = it->second;
  }
  std::vector<std::size_t> tails;  // chain positions ending the best runs, by length
  std::vector<std::size_t> before(chain.size(), chain.size());
  auto slack = [&](std::size_t i) { return place_of[i] - i; };
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (place_of[i] == places) continue;
    auto it = std::upper_bound(tails.begin(), tails.end(), slack(i),
                               [&](std::size_t value, std::size_t t) { return value < slack(t); });
    if (it != tails.begin()) before[i] = *(it - 1);
    if (it == tails.end()) {
      tails.push_back(i);
    } else {
      *it = i;
    }
  }
  std::vector<bool> keeps_place(chain.size(), false);
  for (std::size_t i = tails.empty() ? chain.size() : tails.back(); i < chain.size();
       i = before[i]) {
    keeps_place[i] = true;
  }
  std::size_t next_place = 0;  // index places before this are dealt with
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const uint32_t offset = chain[i];
    const std::size_t place = keeps_place[i] ? place_of[i] : next_place;
    if (place >= places) break;  // new messages behind all
    uint8_t raw[stored_header_size];
    MessageHeader header{};
    if (format_support::read_record(s.data_file, uint64_t{offset} + s.frame_header_length, raw,
                                    sizeof raw)) {
      header = decode_header(raw);
    }
    const uint32_t uid = cache.records[place].uid;
    if (uid == 0 || uid == result_minus_one) return std::nullopt;
    rebuilt.records.push_back(IndexRecord{offset, uid, header_hash(header)});
    rebuilt.chain.push_back(offset);
    next_place = place + 1;
  }
  return rebuilt;
}

// Frames that were on their way out become free: the chain linked in
// order, every other frame free, in file order. Only links that differ are
// written.
bool relink_frames(AreaHandle& area, const Walk& walk, const std::vector<uint32_t>& chain,
                   const std::vector<uint32_t>& free_frames) {
  auto write_links = [&](uint32_t offset, uint16_t kind, uint32_t previous, uint32_t next) {
    FrameHeader f = walk.frames[walk.at.find(offset)->second].frame;
    if (f.kind == kind && f.previous == previous && f.next == next) return true;
    f.kind = kind;
    f.previous = previous;
    f.next = next;
    return write_frame_header(area, offset, f);
  };
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (!write_links(chain[i], frame_message, i == 0 ? 0 : chain[i - 1],
                     i + 1 == chain.size() ? 0 : chain[i + 1])) {
      return false;
    }
  }
  for (std::size_t i = 0; i < free_frames.size(); ++i) {
    if (!write_links(free_frames[i], frame_free, i == 0 ? 0 : free_frames[i - 1],
                     i + 1 == free_frames.size() ? 0 : free_frames[i + 1])) {
      return false;
    }
  }
  return true;
}

// The index as one write, zeros behind it up to its old length (it never
// shrinks), then the data file cut back to the frames and the header last.
bool write_back(AreaHandle& area, const Walk& walk, const RebuiltIndex& rebuilt,
                const std::vector<uint32_t>& free_frames) {
  SquishAreaState& s = state_of(area);
  const std::vector<IndexRecord>& records = rebuilt.records;
  const std::vector<uint32_t>& chain = rebuilt.chain;
  IndexCache fresh;
  fresh.records.assign(records.begin(), records.end());
  fresh.count_at_lock = records.size();
  fresh.file_end = records.size();
  fresh.high = std::max<uint64_t>(s.index_cache->high, records.size());
  const int64_t index_length = s.index_file.length();
  if (index_length > 0) {
    fresh.high =
        std::max<uint64_t>(fresh.high, static_cast<uint64_t>(index_length) / index_record_size);
  }
  std::vector<uint8_t> raw(fresh.high * index_record_size, 0);
  for (std::size_t i = 0; i < records.size(); ++i) {
    encode_index_record(records[i], raw.data() + i * index_record_size);
  }
  if (!raw.empty() && !format_support::write_record(s.index_file, 0, raw.data(), raw.size())) {
    return false;
  }
  commit_handle(s.index_file);
  fresh.dirty_from = fresh.high;
  s.index_cache = std::move(fresh);

  area.message_count = static_cast<uint32_t>(records.size());
  area.high_number = area.message_count;
  s.message_head = chain.empty() ? 0 : chain.front();
  s.message_tail = chain.empty() ? 0 : chain.back();
  s.free_head = free_frames.empty() ? 0 : free_frames.front();
  s.free_tail = free_frames.empty() ? 0 : free_frames.back();
  s.end_of_data = static_cast<uint32_t>(walk.end);
  // What a torn frame wrote is no frame; the next frame goes where it began.
  if (walk.torn != 0 && walk.length > walk.end) {
    if (!s.data_file.truncate(walk.end)) return fail(err_write, false);
    s.length_seen = walk.end;
    commit_handle(s.data_file);
  }
  s.next_uid = rebuilt.next_uid;
  if (!write_base_header(area)) return false;
  remember_sound_state(area);
  return true;
}

}  // namespace

// Called under the region lock with the header merged and the index cached.
// False only when a repair it began could not be written.
bool recover_stopped_writer(AreaHandle& area) {
  SquishAreaState& s = state_of(area);
  // A run that must change nothing leaves the area as it finds it.
  if (!s.index_cache) return true;
  // A run that must change nothing says what it would put right and leaves
  // the area as it finds it.
  const bool read_only = layer_state().read_only != 0;
  auto known = sound_states().find(s.data_path);
  if (known != sound_states().end() && same_state(current_state(s), known->second)) return true;
  if (s.frame_header_length < frame_header_size) return true;  // not a layout we lay out
  if (s.end_of_data < base_header_size) return true;           // damage no writer leaves
  if (!shows_a_stopped_writer(area)) return true;

  const std::optional<Walk> walk = walk_frames(s);
  if (!walk) return true;
  const IndexPlaces indexed = index_places(*s.index_cache);
  const std::optional<LiveChain> live = live_chain(*walk, indexed);
  if (!live) return true;

  if (chain_is_sound(area, *walk, *live, frames_outside(*walk, live->alive).size())) {
    if (!clear_leftovers(area, walk->length, read_only)) return false;
    if (!read_only) remember_sound_state(area);
    return true;
  }

  const std::optional<RebuiltIndex> rebuilt = rebuild_index(s, indexed, live->chain);
  if (!rebuilt) return true;
  const std::vector<uint32_t> free_frames =
      frames_outside(*walk, std::set<uint32_t>(rebuilt->chain.begin(), rebuilt->chain.end()));
  note_repair("index and header rebuilt from " + std::to_string(rebuilt->chain.size()) +
              (rebuilt->chain.size() == 1 ? " frame" : " frames"));
  if (read_only) return true;
  if (!relink_frames(area, *walk, rebuilt->chain, free_frames)) return false;
  return write_back(area, *walk, *rebuilt, free_frames);
}

}  // namespace tolvar::squish_internal

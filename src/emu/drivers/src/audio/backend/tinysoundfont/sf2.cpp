/*
 * Reads a SoundFont 2 bank from memory and flattens it into presets whose regions can be played
 * without going back to the file. parse finds the sample and preset chunks, copies samples and
 * their headers, folds each instrument's zones, then crosses each preset zone with the zones of
 * the instrument it names. Damage to the chunk structure refuses the whole bank, while a bad zone,
 * sample reference or address range drops only what depends on it. After a failure out is an empty
 * bank.
 */
#include <drivers/audio/soundfont/sf2.h>

#include <common/byte_reader.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace tavrin::drivers::sf2 {

namespace {

using common::load_le;

// One preset or instrument can fold into this many zones at most; a bank
// beyond that is refused rather than let grow without end.
constexpr std::size_t max_regions = 1 << 18;


// A view into the caller's bytes that owns nothing. Null data means that a chunk was not found.
struct span {
    const u8 *data = nullptr;
    u64 size = 0;
};

// Generator numbers as the file stores them, limited to those read here. They index the arrays of
// zone_values, so gen_count must stay above the largest.
enum gen : u16 {
    gen_start_offset = 0,
    gen_end_offset = 1,
    gen_loop_start_offset = 2,
    gen_loop_end_offset = 3,
    gen_start_coarse = 4,
    gen_end_coarse = 12,
    gen_pan = 17,
    gen_delay = 33,
    gen_attack = 34,
    gen_hold = 35,
    gen_decay = 36,
    gen_sustain = 37,
    gen_release = 38,
    gen_instrument = 41,
    gen_key_range = 43,
    gen_vel_range = 44,
    gen_loop_start_coarse = 45,
    gen_attenuation = 48,
    gen_loop_end_coarse = 50,
    gen_coarse_tune = 51,
    gen_fine_tune = 52,
    gen_sample = 53,
    gen_sample_modes = 54,
    gen_scale_tuning = 56,
    gen_root_key = 58,
    gen_count = 61,
};

// The generators of one zone. set tells a value given as 0 from one not given, which matters where
// the default is not 0: root key, scale tuning and envelope times. Key and velocity ranges are
// kept apart and start out full.
struct zone_values {
    std::array<s32, gen_count> v{};
    std::array<bool, gen_count> set{};
    u8 lo_key = 0, hi_key = 127, lo_vel = 0, hi_vel = 127;
};

struct record {
    u16 oper;
    u16 amount;
};

// Walks the chunks of [data, data + size), each a four-letter id, a size and
// its bytes padded to even length.
template <typename F>
bool walk_chunks(span s, F &&visit) {
    u64 at = 0;
    while (at + 8 <= s.size) {
        const u8 *head = s.data + at;
        const u64 length = load_le<u32>(head + 4);
        // The loop condition leaves at least eight bytes past at, so this subtraction cannot wrap.
        // Fewer than eight bytes at the end are ignored.
        if (length > s.size - at - 8) {
            return false;
        }
        visit(head, span{head + 8, length});
        // A chunk of 5 bytes moves on by 8 + 5 + 1 = 14. The pad byte may be missing at the very
        // end: at then passes the size by one and the loop stops.
        at += 8 + length + (length & 1);
    }
    return true;
}

// The shortest time a bank can give, and the default, is -12000 timecents,
// about 1 ms; only -32768 conventionally means none.
float timecents_to_seconds(s32 tc) {
    if (tc <= -32768) {
        return 0.0f;
    }
    // 1200 timecents double the time: 0 is 1 s, 1200 is 2 s, -12000 is 2^-10 s. The top clamp at
    // 8000 is about 102 s.
    return static_cast<float>(std::pow(2.0, std::clamp(tc, -12000, 8000) / 1200.0));
}

bool fail(std::string *error, const char *why) {
    if (error) {
        *error = why;
    }
    return false;
}

std::string name_of(const u8 *p) {
    std::size_t n = 0;
    // The field is 20 bytes wide and a full one has no terminating zero.
    while (n < 20 && p[n] != 0) {
        n++;
    }
    return std::string(reinterpret_cast<const char *>(p), n);
}

// Writes one generator over whatever the zone holds, so a later record wins over an earlier one
// and a local zone over the global zone it was copied from.
void apply(zone_values &z, const record &r) {
    if (r.oper == gen_key_range) {
        // The low byte is the bottom of the range and the high byte its top: 0x7F3C is keys 60 to
        // 127.
        z.lo_key = static_cast<u8>(std::min(r.amount & 0xFF, 127));
        z.hi_key = static_cast<u8>(std::min(r.amount >> 8, 127));
        return;
    }
    if (r.oper == gen_vel_range) {
        z.lo_vel = static_cast<u8>(std::min(r.amount & 0xFF, 127));
        z.hi_vel = static_cast<u8>(std::min(r.amount >> 8, 127));
        return;
    }
    // Generators past the table are ignored, which also keeps the index in range.
    if (r.oper < gen_count) {
        // Indices and flags are plain unsigned words; the other amounts are signed, so 0xFFF6 is
        // -10.
        const bool unsigned_amount = r.oper == gen_instrument || r.oper == gen_sample || r.oper == gen_sample_modes;
        z.v[r.oper] = unsigned_amount ? static_cast<s32>(r.amount) : static_cast<s32>(static_cast<s16>(r.amount));
        z.set[r.oper] = true;
    }
}

} // namespace

bool parse(const u8 *data, u64 size, bank &out, std::string *error) {
    out = bank{};
    if (!data || size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "sfbk", 4) != 0) {
        return fail(error, "not a SoundFont 2 bank");
    }
    // A size field larger than the file is cut to what is there, so only chunks inside it have to
    // fit exactly.
    const u64 riff_size = std::min<u64>(load_le<u32>(data + 4), size - 8);
    if (riff_size < 4) {
        return fail(error, "truncated RIFF chunk");
    }
    span smpl, phdr, pbag, pgen, inst, ibag, igen, shdr;
    bool inner_ok = true;
    // The walk starts after the RIFF id, the size and the form type, 12 bytes in; the 4 taken off
    // are the form type, which the RIFF size counts.
    const bool chunks_ok = walk_chunks(span{data + 12, riff_size - 4}, [&](const u8 *head, span body) {
        if (std::memcmp(head, "LIST", 4) != 0 || body.size < 4) {
            return;
        }
        const span inner{body.data + 4, body.size - 4};
        if (std::memcmp(body.data, "sdta", 4) == 0) {
            inner_ok &= walk_chunks(inner, [&](const u8 *h, span b) {
                // If a chunk appears twice, the last one is used.
                if (std::memcmp(h, "smpl", 4) == 0) {
                    smpl = b;
                }
            });
        } else if (std::memcmp(body.data, "pdta", 4) == 0) {
            inner_ok &= walk_chunks(inner, [&](const u8 *h, span b) {
                const std::pair<const char *, span *> names[] = {{"phdr", &phdr}, {"pbag", &pbag}, {"pgen", &pgen},
                                                                 {"inst", &inst}, {"ibag", &ibag}, {"igen", &igen},
                                                                 {"shdr", &shdr}};
                for (const auto &[id, where] : names) {
                    if (std::memcmp(h, id, 4) == 0) {
                        *where = b;
                    }
                }
            });
        }
    });
    if (!chunks_ok || !inner_ok) {
        return fail(error, "a chunk runs past the end of the file");
    }
    if (!phdr.data || !pbag.data || !pgen.data || !inst.data || !ibag.data || !igen.data || !shdr.data) {
        return fail(error, "missing preset data chunk");
    }
    // Divided by the record size, so a partial record at the end is not counted.
    const u64 n_phdr = phdr.size / 38, n_pbag = pbag.size / 4, n_pgen = pgen.size / 4;
    const u64 n_inst = inst.size / 22, n_ibag = ibag.size / 4, n_igen = igen.size / 4, n_shdr = shdr.size / 46;
    // Each list ends with a terminal record.
    if (n_phdr < 1 || n_pbag < 1 || n_inst < 1 || n_ibag < 1 || n_shdr < 1) {
        return fail(error, "preset data chunk too short");
    }

    // Without a sample chunk this is empty, and the address check further down then drops every
    // region.
    out.sample_data.resize(smpl.size / 2);
    for (std::size_t i = 0; i < out.sample_data.size(); i++) {
        out.sample_data[i] = static_cast<s16>(load_le<u16>(smpl.data + i * 2));
    }
    const u64 sample_count = out.sample_data.size();

    // Stops before the terminal record, which is not a sample.
    for (u64 i = 0; i + 1 < n_shdr; i++) {
        const u8 *p = shdr.data + i * 46;
        sample_header s;
        s.name = name_of(p);
        s.start = load_le<u32>(p + 20);
        s.end = load_le<u32>(p + 24);
        s.loop_start = load_le<u32>(p + 28);
        s.loop_end = load_le<u32>(p + 32);
        s.rate = load_le<u32>(p + 36);
        s.root_key = p[40];
        s.correction = static_cast<s8>(p[41]);
        s.type = load_le<u16>(p + 44);
        out.samples.push_back(std::move(s));
    }
    out.instrument_count = static_cast<u32>(n_inst - 1);

    // The zones of bag range [first, last) as generator records.
    const auto zones_of = [](span bags, u64 n_bags, span gens, u64 n_gens, u64 first, u64 last,
                             std::vector<std::vector<record>> &zones) {
        zones.clear();
        // Bag last is read as well, because its generator index closes the zone before it; it must
        // therefore exist.
        if (first > last || last >= n_bags) {
            return false;
        }
        for (u64 b = first; b < last; b++) {
            const u64 g0 = load_le<u16>(bags.data + b * 4), g1 = load_le<u16>(bags.data + (b + 1) * 4);
            if (g0 > g1 || g1 > n_gens) {
                return false;
            }
            std::vector<record> z;
            for (u64 g = g0; g < g1; g++) {
                z.push_back(record{load_le<u16>(gens.data + g * 4), load_le<u16>(gens.data + g * 4 + 2)});
            }
            zones.push_back(std::move(z));
        }
        return true;
    };
    // A zone that does not end in its terminal generator, the sample or the instrument, names
    // nothing to play. It is the global zone if it comes first and is ignored anywhere else.
    const auto is_global = [](const std::vector<record> &z, u16 terminal) {
        return z.empty() || z.back().oper != terminal;
    };

    // The instruments' zones, with their global zone applied.
    std::vector<std::vector<zone_values>> instruments(n_inst - 1);
    std::vector<std::vector<record>> zones;
    for (u64 i = 0; i + 1 < n_inst; i++) {
        const u64 first = load_le<u16>(inst.data + i * 22 + 20), last = load_le<u16>(inst.data + (i + 1) * 22 + 20);
        if (!zones_of(ibag, n_ibag, igen, n_igen, first, last, zones)) {
            continue;
        }
        zone_values global;
        for (std::size_t z = 0; z < zones.size(); z++) {
            if (is_global(zones[z], gen_sample)) {
                if (z == 0) {
                    for (const record &r : zones[z]) {
                        apply(global, r);
                    }
                }
                continue;
            }
            // Starts from the global zone's values, so what the zone does not set itself is
            // inherited.
            zone_values v = global;
            for (const record &r : zones[z]) {
                apply(v, r);
            }
            instruments[i].push_back(v);
        }
    }

    std::size_t total = 0;
    for (u64 p = 0; p + 1 < n_phdr; p++) {
        const u8 *h = phdr.data + p * 38;
        preset pr;
        pr.name = name_of(h);
        pr.program = load_le<u16>(h + 20);
        pr.bank = load_le<u16>(h + 22);
        // The next header's first bag ends this preset, which is why the terminal record is
        // needed.
        const u64 first = load_le<u16>(h + 24), last = load_le<u16>(h + 38 + 24);
        if (zones_of(pbag, n_pbag, pgen, n_pgen, first, last, zones)) {
            zone_values global;
            for (std::size_t z = 0; z < zones.size(); z++) {
                if (is_global(zones[z], gen_instrument)) {
                    if (z == 0) {
                        for (const record &r : zones[z]) {
                            apply(global, r);
                        }
                    }
                    continue;
                }
                zone_values pz = global;
                for (const record &r : zones[z]) {
                    apply(pz, r);
                }
                // The last record of a local preset zone is its instrument, so this value was
                // really given and is not the default 0.
                const u64 which = static_cast<u64>(pz.v[gen_instrument]);
                if (which >= instruments.size()) {
                    continue;
                }
                for (const zone_values &iz : instruments[which]) {
                    const u64 sid = static_cast<u64>(iz.v[gen_sample]);
                    if (sid >= out.samples.size()) {
                        continue;
                    }
                    const sample_header &sh = out.samples[sid];
                    // The top bit of the type marks a sample held in ROM, whose data is not in the
                    // file. A zero rate gives nothing to work out a pitch from.
                    if (sh.type & 0x8000 || sh.rate == 0) {
                        continue;
                    }
                    region r;
                    // A region sounds only where both zones do: instrument keys 0 to 60 with
                    // preset keys 48 to 127 leave 48 to 60. An empty overlap is dropped.
                    r.lo_key = std::max(iz.lo_key, pz.lo_key);
                    r.hi_key = std::min(iz.hi_key, pz.hi_key);
                    r.lo_vel = std::max(iz.lo_vel, pz.lo_vel);
                    r.hi_vel = std::min(iz.hi_vel, pz.hi_vel);
                    if (r.lo_key > r.hi_key || r.lo_vel > r.hi_vel) {
                        continue;
                    }
                    // Coarse offsets count in steps of 32768 samples: base 1000, fine 5 and coarse
                    // 1 give 33773. Only the instrument zone moves addresses. The sum is taken in
                    // 64 bits so that a negative result is seen below instead of wrapping.
                    const auto at = [&](u32 base, gen fine, gen coarse) {
                        return static_cast<s64>(base) + iz.v[fine] + static_cast<s64>(iz.v[coarse]) * 32768;
                    };
                    const s64 start = at(sh.start, gen_start_offset, gen_start_coarse);
                    const s64 end = at(sh.end, gen_end_offset, gen_end_coarse);
                    const s64 loop_start = at(sh.loop_start, gen_loop_start_offset, gen_loop_start_coarse);
                    const s64 loop_end = at(sh.loop_end, gen_loop_end_offset, gen_loop_end_coarse);
                    // After this check start and end lie inside the sample data, with at least one
                    // sample between them, and fit the 32-bit fields.
                    if (start < 0 || end <= start || static_cast<u64>(end) > sample_count) {
                        continue;
                    }
                    r.sample = static_cast<u32>(sid);
                    r.start = static_cast<u32>(start);
                    r.end = static_cast<u32>(end);
                    r.rate = sh.rate;
                    r.loop_mode = static_cast<u32>(iz.v[gen_sample_modes]) & 3;
                    // Mode 2 is unused in the format and means no loop; 1 loops throughout and 3
                    // until the key is released.
                    if (r.loop_mode == 2) {
                        r.loop_mode = 0;
                    }
                    // A loop must lie wholly inside the region and not be empty. Otherwise the
                    // sample is kept and plays without one.
                    if (loop_start >= start && loop_end > loop_start && loop_end <= end) {
                        r.loop_start = static_cast<u32>(loop_start);
                        r.loop_end = static_cast<u32>(loop_end);
                    } else {
                        r.loop_mode = 0;
                    }
                    const bool root_set = iz.set[gen_root_key] && iz.v[gen_root_key] >= 0 && iz.v[gen_root_key] <= 127;
                    // The zone's root key comes first, then the sample's own; a header value above
                    // 127 marks a sample without pitch and becomes 60.
                    r.root_key = root_set ? iz.v[gen_root_key] : (sh.root_key <= 127 ? sh.root_key : 60);
                    // Preset values are offsets on top of the instrument's, so the two are added.
                    // Limits are applied to the sum, not to each part.
                    const auto sum = [&](gen g) { return iz.v[g] + pz.v[g]; };
                    // In cents: coarse -1, fine 20 and a sample correction of 5 give -75.
                    r.tune_cents = sum(gen_coarse_tune) * 100 + sum(gen_fine_tune) + sh.correction;
                    // Unset, a key is worth 100 cents, an equal-tempered semitone. The preset's
                    // part is added to that default rather than replacing it.
                    r.scale_tuning = (iz.set[gen_scale_tuning] ? iz.v[gen_scale_tuning] : 100) + pz.v[gen_scale_tuning];
                    r.attenuation = std::clamp(sum(gen_attenuation), 0, 1440);
                    r.pan = std::clamp(sum(gen_pan), -500, 500);
                    // An unset time starts from -12000, not 0, which would be a whole second. An
                    // instrument value of 0 with a preset offset of 1200 gives 2 s.
                    const auto env = [&](gen g) {
                        return timecents_to_seconds((iz.set[g] ? iz.v[g] : -12000) + pz.v[g]);
                    };
                    r.delay = env(gen_delay);
                    r.attack = env(gen_attack);
                    r.hold = env(gen_hold);
                    r.decay = env(gen_decay);
                    r.release = env(gen_release);
                    // Sustain is stored as centibels below full level and kept as a gain: 200
                    // gives 10^-1 = 0.1, and 0 gives 1.
                    r.sustain = static_cast<float>(std::pow(10.0, -std::clamp(sum(gen_sustain), 0, 1440) / 200.0));
                    // The count runs over the whole bank, since many presets can name the same
                    // large instrument. 262144 regions pass; the next one refuses the bank, and
                    // out is emptied because it is already partly filled.
                    if (++total > max_regions) {
                        out = bank{};
                        return fail(error, "too many zones");
                    }
                    pr.regions.push_back(r);
                }
            }
        }
        // A preset whose zones were bad or all dropped is still listed, with no regions.
        out.presets.push_back(std::move(pr));
    }
    return true;
}

} // namespace tavrin::drivers::sf2

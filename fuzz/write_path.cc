// write_path.cc - a damaged file through the changing operations, driven by a
// short script decoded from the input, then the checker.
//
// Script: a sequence of operations, each one opcode byte and its arguments;
// a script that runs out gives zeros. Arguments:
//   index  one byte, 1 + b % 20 (index 20, the record locks, included)
//   key    one byte b: b < 128 takes the next b % 16 bytes as the key (zeros
//          behind it); b >= 128 a key of 2 * (b - 128) letters
//   loc    one byte b: b < 250 the locator b - 8; else four bytes
//   data   one byte b: b * 9 bytes of data; 255 one byte more than any record holds
#include <cstring>

#include "harness.h"
#include "io/fault_platform.h"
#include "support.h"
#include "tree/check.h"

namespace ndx_fuzz {
namespace {

// Reads the script bytes front to back through one position shared by all its methods, so the
// order of the calls decides what each byte means. Past the end byte() gives 0 and the position
// stays put, so an operation cut short still gets a full set of arguments.
class Script {
public:
    Script(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    bool more() const { return at_ < n_; }
    unsigned byte() { return at_ < n_ ? p_[at_++] : 0u; }
    // Byte 19 gives index 20, and byte 20 wraps round to index 1.
    int index() { return 1 + static_cast<int>(byte() % 20); }
    std::int32_t locator() {
        unsigned b = byte();
        // Small bytes centre on zero: 0 gives -8, 8 gives 0 and 249 gives 241. From 250 up the
        // next four bytes form the value, highest first, so four 0xFF bytes give -1.
        if (b < 250) return static_cast<std::int32_t>(b) - 8;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return static_cast<std::int32_t>(v);
    }
    // The key in a zeroed buffer much longer than any key, so that the engine
    // never reads past it whatever the key type says.
    const unsigned char* key() {
        // The returned pointer is to this one buffer, so the next key() call overwrites the key;
        // an operation can hold only one at a time.
        std::memset(key_, 0, sizeof key_);
        unsigned b = byte();
        if (b < 128) {
            for (unsigned i = 0; i < b % 16; ++i) key_[i] = static_cast<unsigned char>(byte());
        } else {
            // Lengths run from 0 for byte 128 to 254 for byte 255, well inside the 600 bytes.
            std::memset(key_, 'K', 2 * (b - 128));
        }
        return key_;
    }
    int data_len() {
        // Byte 254 gives 2286; byte 255 is set apart to ask for a length that must be refused.
        unsigned b = byte();
        return b == 255 ? NDX_MAX_FRAGMENTS * 244 + 1 : static_cast<int>(b * 9);
    }

private:
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t at_ = 0;
    unsigned char key_[600];
};

// The 16 spare bytes let step() pass g_data + 5 with the longest length, which ends 6 bytes past
// the largest record, without running off the array.
unsigned char g_data[NDX_MAX_FRAGMENTS * 244 + 16];
unsigned char g_read[NDX_MAX_FRAGMENTS * 244 + 16];

const NdxSegment kSegments[3] = {
    {NDX_KEY_STRING, {}, 0, {}}, {NDX_KEY_INT32, {}, 1, {}}, {NDX_SEGMENT_END, {}, 0, {}}};

void fill_data() {
    // Byte 1 becomes 1 * 7 + 1 = 8 when the pattern is written, so a value other than 0 there
    // means the work is done.
    if (g_data[1] != 0) return;
    for (std::size_t i = 0; i < sizeof g_data; ++i) g_data[i] = static_cast<unsigned char>(i * 7 + 1);
}

// State of one script run: the handle, the platform that injects faults, the problems found, and
// two flags that tell run_write_path whether a damaged result may be held against the engine.
struct Run {
    NdxFile f{};
    ndx::FaultPlatform faults;
    // Stays set once a fault is requested, even if it does not strike, because a change cut off by
    // a fault may leave the file unsound.
    bool fault_armed = false;
    // A change of index 20 by the caller: its entries are the record locks,
    // and the checker holds them to their form, which a caller's records of
    // index 20 need not have.
    bool changed_lock_index = false;
    Problems p;
    std::int64_t bound = 0;
    NdxIndexSpec defs[16] = {};

    // A refused open is a normal outcome for a damaged file; the handle is then not open, and
    // run_write_path ends the script.
    void open(char mode, bool with_defs) {
        int s = ndx_open(&f, scratch_path(), mode, 2, with_defs ? defs : nullptr);
        p.note("ndx_open", s);
        if (s != NDX_OK && ndx_handle_state(&f) == 'O') p.add("a failed open left the handle open");
    }

    // Passes the index through unchanged, so it can wrap the argument of each record-changing
    // call.
    int changing(int index) {
        if (index == NDX_MAX_INDEX) changed_lock_index = true;
        return index;
    }

    // Runs one operation. Calls that set name and s share the note at the end; the cases that
    // return early have their statuses noted by the functions they call, or have none.
    void step(Script& sc) {
        const unsigned op = sc.byte() % 22;
        int s = 0;
        const char* name = "";
        switch (op) {
            case 0: {
                int i = changing(sc.index());
                const unsigned char* k = sc.key();
                // Arguments are read into locals first because C++ leaves the order of evaluating
                // call arguments open; with two script reads in one call, the same input could
                // mean different things under different compilers.
                std::int32_t l = sc.locator();
                s = ndx_add(&f, i, k, l, g_data, sc.data_len());
                name = "ndx_add";
                break;
            }
            case 1: {
                int i = changing(sc.index());
                const unsigned char* k = sc.key();
                std::int32_t l = sc.locator();
                s = ndx_add_unique(&f, i, k, l, g_data, sc.data_len());
                name = "ndx_add_unique";
                break;
            }
            case 2: {
                int i = changing(sc.index());
                const unsigned char* k = sc.key();
                s = ndx_delete(&f, i, k, sc.locator());
                name = "ndx_delete";
                break;
            }
            case 3: {
                int i = changing(sc.index());
                const unsigned char* k = sc.key();
                std::int32_t l = sc.locator();
                // Starting 3 bytes into the pattern makes the new data differ from what ndx_add
                // stores: its first byte is 22 instead of 1.
                s = ndx_update(&f, i, k, l, g_data + 3, sc.data_len());
                name = "ndx_update";
                break;
            }
            case 4: {
                int i = changing(sc.index());
                const unsigned char* k = sc.key();
                std::int32_t l = sc.locator();
                s = ndx_write(&f, i, k, l, g_data + 5, sc.data_len());
                name = "ndx_write";
                break;
            }
            case 5: {
                int i = changing(sc.index());
                s = ndx_rewrite(&f, i, g_data + 1, sc.data_len());
                name = "ndx_rewrite";
                break;
            }
            case 6: s = ndx_lock_current(&f, sc.index()); name = "ndx_lock_current"; break;
            case 7: s = ndx_unlock_current(&f, sc.index()); name = "ndx_unlock_current"; break;
            case 8: s = ndx_test_current_lock(&f, sc.index()); name = "ndx_test_current_lock"; break;
            case 9: {
                int i = sc.index();
                // Values 0 to 21 reach one past the index range at both ends.
                s = ndx_assign_tree(&f, i, static_cast<int>(sc.byte() % 22));
                name = "ndx_assign_tree";
                break;
            }
            case 10: s = ndx_drop_tree(&f, static_cast<int>(sc.byte() % 22)); name = "ndx_drop_tree"; break;
            case 11: {
                // A braced list is evaluated left to right, so the index byte is read before the
                // type byte. The index runs from 0 to 16 and the type from 0 to 21, which includes
                // values just outside the usual ranges.
                NdxIndexSpec d[2] = {{static_cast<unsigned char>(sc.byte() % 17),
                                      static_cast<unsigned char>(sc.byte() % 22), kSegments},
                                     {0, 0, nullptr}};
                if (d[0].key_type != NDX_KEY_COMPOUND) d[0].segments = nullptr;
                s = ndx_define_indexes(&f, d);
                name = "ndx_define_indexes";
                break;
            }
            case 12: s = ndx_first(&f, sc.index(), g_read, sizeof g_read); name = "ndx_first"; break;
            case 13: s = ndx_last(&f, sc.index(), g_read, sizeof g_read); name = "ndx_last"; break;
            case 14: {
                int i = sc.index();
                unsigned n = 1 + sc.byte() % 8;
                // Each status is noted inside the loop, since s keeps only the last one for the
                // shared note.
                for (unsigned k = 0; k < n; ++k) {
                    s = ndx_next(&f, i, g_read, sizeof g_read);
                    p.note("ndx_next", s);
                }
                name = "ndx_next";
                break;
            }
            case 15: s = ndx_prev(&f, sc.index(), g_read, sizeof g_read); name = "ndx_prev"; break;
            case 16: {
                int i = sc.index();
                const unsigned char* k = sc.key();
                s = ndx_find(&f, i, k, sc.locator(), g_read, sizeof g_read);
                name = "ndx_find";
                break;
            }
            case 17: s = ndx_delete_current(&f, changing(sc.index())); name = "ndx_delete_current"; break;
            case 18: {
                switch (sc.byte() % 6) {
                    case 0: s = ndx_next_serial(&f); name = "ndx_next_serial"; break;
                    case 1: s = ndx_set_user_value(&f, sc.locator()); name = "ndx_set_user_value"; break;
                    // Lengths run from -20 to 235, so negative ones are tried as well.
                    case 2: s = ndx_write_user_area(&f, g_data, static_cast<int>(sc.byte()) - 20); name = "ndx_write_user_area"; break;
                    case 3: s = ndx_set_write_mode(&f, static_cast<int>(sc.byte() % 6)); name = "ndx_set_write_mode"; break;
                    case 4: s = ndx_flush(&f); name = "ndx_flush"; break;
                    default: s = ndx_set_serial(&f, sc.locator()); name = "ndx_set_serial"; break;
                }
                break;
            }
            case 19: {  // close and open again, in the mode the byte names
                unsigned b = sc.byte();
                // Closing comes first because ndx_open reuses the same handle. An armed fault is
                // still pending here and can strike the close or the open.
                close_handle(f, p);
                open((b & 1) ? 'E' : 'S', (b & 2) != 0);
                return;
            }
            case 20: {  // the n-th platform call of a kind from now fails
                unsigned b = sc.byte();
                // Counts from 1 to 16, so 1 means the very next call of that kind.
                int n = 1 + static_cast<int>(sc.byte() % 16);
                fault_armed = true;
                switch (b % 5) {
                    case 0: faults.fail_write(n, ndx::WriteFault::no_space); break;
                    case 1: faults.fail_write(n, ndx::WriteFault::short_write); break;
                    case 2: faults.fail_read(n, ndx::ReadFault::short_read); break;
                    case 3: faults.fail_sync(n); break;
                    default: faults.refuse_lock(n); break;
                }
                return;
            }
            default: {  // a whole walk, bounded
                int i = sc.index();
                (void)walk(f, i, (sc.byte() & 1) != 0, bound, p);
                return;
            }
        }
        p.note(name, s);
    }
};

}  // namespace

std::string run_write_path(const std::uint8_t* data, std::size_t size) {
    // Two bytes are needed for the settings and the script length; the script and then the file
    // image follow.
    if (size < 2) return {};
    fill_data();
    const unsigned how = data[0];
    std::size_t n = data[1];
    // The script is cut to what is there: with size 100 and a length byte of 200, it takes all 98
    // bytes and the file is empty.
    if (n > size - 2) n = size - 2;
    Script script(data + 2, n);
    const std::uint8_t* file = data + 2 + n;
    const std::size_t file_size = size - 2 - n;

    const int descriptors = open_descriptors();
    if (!write_scratch(file, file_size)) return "cannot write the scratch file";
    // Judged before the script runs, because damage found afterwards counts only if the input was
    // sound.
    const bool sound_before = ndx::check_image(file, file_size).ok();

    Run run;
    // At most 64 steps run, so this allows 20 further records for each.
    run.bound = record_bound(file_size) + 64 * 20;  // the script may add records
    // i is the index number and k the next free slot, so skipped types leave no gaps. At most 15
    // of the 16 zeroed slots are filled, and the zero entry behind them ends the list.
    for (int i = 1, k = 0; i <= 15; ++i) {
        const std::size_t at = 192 + static_cast<std::size_t>(i);
        const unsigned char type = at < file_size ? file[at] : 0;
        if (type > 20) continue;
        run.defs[k++] = {static_cast<unsigned char>(i), type, type == NDX_KEY_COMPOUND ? kSegments : nullptr};
    }
    {
        // The block covers the open, the script and the close, so the handle meets the same
        // platform throughout.
        ndx::ScopedPlatform use(&run.faults);
        run.open((how & 1) ? 'E' : 'S', (how & 2) != 0);
        if (ndx_handle_state(&run.f) == 'O') {
            // Bits 2 to 4 choose the write mode. With how = 29, bit 0 gives mode 'E', bit 1 gives
            // no definitions, and 7 % 5 gives write mode 2.
            run.p.note("ndx_set_write_mode", ndx_set_write_mode(&run.f, static_cast<int>((how >> 2) & 7) % 5));
        }
        for (int ops = 0; script.more() && ops < 64; ++ops) {
            // A failed reopen in the script ends it here, as the remaining operations would have
            // no open handle to work on.
            if (ndx_handle_state(&run.f) != 'O') break;
            run.step(script);
        }
        // Drops faults still pending, so that the final close and its retry fail only for reasons
        // of their own.
        run.faults.clear();
        close_handle(run.f, run.p);
    }
    if (open_descriptors() != descriptors) run.p.add("descriptors left open");
    // Runs whatever the flags say, so the checker also reads damaged files; only the verdict below
    // depends on them.
    ndx::CheckReport after = ndx::check_file(scratch_path());
    // Damage counts only if the input was sound, no fault was armed and the script did not change
    // index 20 itself.
    if (sound_before && !run.fault_armed && !run.changed_lock_index && !after.ok()) {
        std::string what = "a sound file is damaged after the script:";
        for (std::size_t i = 0; i < after.problems.size() && i < 5; ++i)
            what += " [node " + std::to_string(after.problems[i].node) + ": " + after.problems[i].what + "]";
        run.p.add(what);
    }
    return run.p.text;
}

}  // namespace ndx_fuzz

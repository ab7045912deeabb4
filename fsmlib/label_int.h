// Private to the label sources of fsmlib: helpers both forms use, and each
// form's operations, reached through label_form_ops().
#pragma once
#include <cstdint>
#include "fsmlib/label.h"

namespace lblint {

// Capacity, cylinders, heads and sectors known, and a block size of 1 to 4096.
inline bool geometry_complete(const info_s *d)
{
    const diskgeom_t &g = d->geom;
    return g.capacity != 0 && g.cylinders != 0 && g.tpc != 0 && g.spt != 0 && g.bps >= 1 && g.bps <= 4096;
}

// The block size, 512 when discovery reported none.
inline uint32_t block_size(const info_s *d) { return d->geom.bps > 0 ? (uint32_t)d->geom.bps : 512; }

// Takes the label record at rec as the current label: terminates its texts,
// drops the fields of an older record whose depth check fails, and checks
// the expected name. Returns whether the depth check failed.
bool take_record(info_s *d, uint8_t *rec);

// Zeroes both images and what the last build left to write at the end.
void clear_images(label_buffer_t *lb);
// Makes the next write also clear the last two blocks of the disk (where a
// GPT form keeps its backup header and the end of its backup array).
void clear_last_two_blocks(label_buffer_t *lb, const info_s *d);

}  // namespace lblint

// This system's label forms behind one table: each form's building, analysis
// and record position live in a file of its own (label_vtoc.cpp,
// label_gpt.cpp); the reader's side and the verifier are in common/.
struct label_form_ops_t {
    const zrlabel_form_t *reader;  // type code, listing word and verifier
    // Builds the form's images from the pending fields: 0, or -1 after a message.
    int (*build)(label_buffer_t *lb, info_s *d, int ctq_depth, int verbose, int new_vtoc);
    // Analyses the primary image: a label type code, or -1 when the image
    // does not carry this form at all and the next form is to be tried.
    int (*analyze)(info_s *d, uint8_t *buf, int verbose);
    // Where the label record lies in the primary image (0: nowhere).
    uint64_t (*record_offset)(const info_s *d);
};
extern const label_form_ops_t label_vtoc_ops;  // label_vtoc.cpp
extern const label_form_ops_t label_gpt_ops;   // label_gpt.cpp
// The forms in the readers' order (common/zrlabel.h).
extern const label_form_ops_t *const label_forms[ZRLABEL_NFORMS];
// The operations of a label type code, or null for codes not this system's.
const label_form_ops_t *label_form_ops(int type);

// One process with both copies of the lists, as a test that runs the
// user-space kernel client next to user-space libraries: each caller binds to
// its own copy and stops its own way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "common/zrlist.h"

void KernAppendTwice(ListHdr_t *a, ListHdr_t *b, Link_t *node);

TEST(BothBuilds, EachCallerUsesItsOwnCopy)
{
    ListHdr_t a, b;
    Link_t node;
    int owner = 0;
    InitHdr(&a);
    InitHdr(&b);
    InitNode(&node, &owner);
    EXPECT_DEATH(KernAppendTwice(&a, &b, &node), testing::HasSubstr("ZRFS ASSERTION FAILED: f_node->n_hdr == NULL"));
    EXPECT_DEATH(
        {
            AppendNode(&a, &node);
            AppendNode(&b, &node);
        },
        testing::AllOf(testing::HasSubstr("ASSERT failed "), testing::HasSubstr("f_node->n_hdr == NULL")));
}

// Policy text: parser, writer, conversions and validation.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include "qvpolicy/lib/qvpolrec.h"
#include "qvpolicy/lib/qvpolstore.h"
#include "tests/qvpolicy/log_capture.h"
#include "tests/qvpolicy/pol_fixture.h"

namespace {

// Owns one policy record for the length of a test. The constructor initialises it and the
// destructor frees what the parser or the test put in, so strings stored in pc must come from
// malloc or strdup. parse() can be called again on the same record, which adds to what is already
// there.
struct Rec {
    PolicyConfig_t pc;
    Rec(const char *name = nullptr, uint64_t key = 0)
    {
        init_policy_config(&pc);
        if (name != nullptr)
            pc.polcfg_name = strdup(name);
        pc.polcfg_key = key;
    }
    ~Rec() { free_policy_config_contents(&pc); }
    // Parses text without inheritance: the result and the message.
    int parse(const std::string &text, std::string *msg = nullptr, int do_inherit = 0)
    {
        // The parser is given a writable buffer, so it works on a copy and the caller's text stays
        // as it was.
        std::string copy = text;
        // Starts empty, so a failure that writes no message can be told from one that does.
        char err[4096] = "";
        char *chain[QVPOL_INHERIT_MAX] = {};
        int rc = parse_policy_string(0, &pc, copy.data(), (int)copy.size(), do_inherit, 0, chain, err, sizeof err);
        if (msg != nullptr)
            *msg = err;
        return rc;
    }
    std::string format(uint8_t fmt = QVPOL_FMT_FILE)
    {
        // The first call has no buffer and only returns the length; the second writes the text.
        // The string is made one longer for the terminator and then cut back, so comparisons don't
        // see a trailing null.
        size_t n = format_policy_contents(&pc, fmt, nullptr, 0);
        std::string s(n + 1, '\0');
        format_policy_contents(&pc, fmt, s.data(), s.size());
        s.resize(n);
        return s;
    }
};

struct PolicyText : testing::Test {
    LogCapture log;
};

TEST_F(PolicyText, ErrorsOfOptions)
{
    const std::string target_4096 = "rep_target=target:/" + std::string(4100, 'p') + "@h:";
    struct Row {
        const char *name;
        uint64_t key;
        std::string text;
        std::string msg;
    } rows[] = {
        {"p1", 0, "trunc=off\ndedup=on,dedup_pri=2,dedup=off",
         "Policy syntax error line 2 for name: p1: Policy option dedup specified more than once"},
        {nullptr, 9, "was=on,objs=off", "Policy syntax error line 1 for key: 9: Policy option objs specified more than once"},
        {"p1", 0, "\n\n bogus=1", "Policy syntax error line 3 for name: p1: Unrecognized option: ' bogus=1'"},
        {"p1", 0, "dedup_pri=1000", "Policy syntax error line 1 for name: p1: Parameter 'dedup_pri' (1000) out of range, min 0 max 999"},
        {"p1", 0, "dedup_skip=a\"b", "Policy syntax error line 1 for name: p1: Option dedup_skip may not hold quotes or line breaks"},
        {"p1", 0, "rep_callout=x\r", "Policy syntax error line 1 for name: p1: Option rep_callout may not hold quotes or line breaks"},
        {nullptr, 0, "name=" + std::string(32, 'n'), "policy name too long"},
        {nullptr, 7, "key=8", "Policy file key 7 doesn't match key option value 8"},
        {"p1", 0, "key=5", "Option 'key' not allowed"},
        {"p1", 0, "affinity=123456789", "Affinity value must be 8 chars of less"},
        {"p1", 0, "affinity=ab\x01", "Affinity value must be printable"},
        {"p1", 0, "ingest_off=[5 0 * * *", "Bad schedule specifier"},
        {"p1", 0, "rep_off=5 0 * * *]", "Bad schedule specifier"},
        {"p1", 0, "affinity=\"a,b\"", "Affinity value must be printable"},
        {nullptr, 0, "name=\"a,b\"", "Invalid policy name"},
        {nullptr, 0, "name=..", "Invalid policy name"},
        {"p1", 0, "inherit=../../etc/passwd", "Invalid policy name to inherit from"},
        {"p1", 0, "objs_namespace=10G:1G:a", "OBJS steering file size should be in increasing order.\n"},
        {"p1", 0, "objs_namespace=1G:a|b|c", "OBJS steering namespaces doesn't match the number of steering file size ranges.\n"},
        {"p1", 0, "objs_namespace=1:2:3:4:5:6:7:8:a", "Too many steering entries 9 defined, max 8 is allowed.\n"},
        {"p1", 0, "objs_namespace=1x:a", "faild to parse steering namespaces: Invalid unit multiplier (k/K/m/M/g/G allowed)\n"},
        {"p1", 0, "rep_target=foo", "Target prefix missing: 'foo'"},
        {"p1", 0, "rep_target=target:/p:x@h:1", "No host specifier in target: 'target:/p:x@h:1'"},
        {"p1", 0, "rep_target=target:/p", "No host specifier in target: 'target:/p'"},
        {"p1", 0, "rep_target=target:/p@h", "Bad host specifier in target: 'target:/p@h'"},
        {"p1", 0, "rep_target=target:/p@h@i:", "Bad host specifier in target: 'target:/p@h@i:'"},
        {"p1", 0, "rep_target=target:/p@h:1:2", "Bad port field after ':' in target: 'target:/p@h:1:2'"},
        {"p1", 0, "rep_target=[5 0 * * * target:/p@h:", "Malformed policy target"},
        {"p1", 0, "rep_target=[ ] target:/p@h:", "Malformed policy target"},
        {"p1", 0, "rep_target=[61 * * * *] target:/p@h:", ""},
        {"p1", 0, target_4096, "String option too long"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text.substr(0, 80));
        // A fresh record for each row, since settings left from a failed parse would affect the
        // next one.
        Rec rec(r.name, r.key);
        std::string msg;
        EXPECT_EQ(rec.parse(r.text, &msg), -1);
        // Only this row is matched by a part of its message. The others must match in full, and
        // the schedule with minute 61 is expected to fail with an empty message.
        if (r.msg == "String option too long")
            EXPECT_NE(msg.find(r.msg), std::string::npos) << msg;
        else
            EXPECT_EQ(msg, r.msg);
    }
}

TEST_F(PolicyText, TargetTextOverTheWorkBufferIsRefusedWithItsOwnMessage)
{
    Rec rec("p1");
    // 8 characters before the path, 4100 in it and 3 after make 4111, over the limit of 4095.
    // Calling add_policy_target directly bypasses the parser, whose own length check would refuse
    // the text with a different message.
    std::string big = "target:/" + std::string(4100, 'p') + "@h:";
    char err[256];
    EXPECT_EQ(add_policy_target(&rec.pc, big.c_str(), err, sizeof err), -1);
    EXPECT_STREQ(err, "Policy target too long (at most 4095 characters)");
    // A refused target must not leave a half-filled entry that is already counted.
    EXPECT_EQ(rec.pc.polcfg_rep_targ_cnt, 0u);
}

TEST_F(PolicyText, AcceptedKeysAndStoredValues)
{
    Rec rec("p1", 7);
    // key=7 is accepted because it equals the record's own key. The # hides its whole line, so the
    // dedup=on behind the comma has no effect. The comma inside the quotes belongs to the value
    // and doesn't end the option.
    ASSERT_EQ(rec.parse("key=7,name=other,affinity=abc\n# comment,dedup=on\ndedup_skip=\"a,b\",rep_realize=/x/y//\n"
                        "rep_input=disabled,max_seg_age=1:00:01,dedup_min_size=2m"),
              0);
    // A record that already has a name keeps it; name=other is accepted but not stored.
    EXPECT_STREQ(rec.pc.polcfg_name, "p1");
    // Shorter values are filled up with spaces to 8 bytes, and the writer keeps those spaces, as
    // the last check shows.
    EXPECT_EQ(memcmp(&rec.pc.polcfg_affinity, "abc     ", 8), 0);
    EXPECT_EQ(rec.pc.polcfg_flags & POL_DEDUP, 0u);
    EXPECT_STREQ(rec.pc.polcfg_dedup_regex, "a,b");
    EXPECT_STREQ(rec.pc.polcfg_realize, "/x/y");
    EXPECT_EQ(rec.pc.polcfg_rep_flags & POL_REP_INPUT_MASK, (uint32_t)POL_REP_INPUT_DISABLED);
    // 1:00:01 is hours, minutes and seconds: 3600 + 0 + 1 = 3601.
    EXPECT_EQ(rec.pc.polcfg_max_seg_age, 3601);
    EXPECT_EQ(rec.pc.polcfg_dedup_min_size, 2u << 20);
    EXPECT_NE(rec.format().find("affinity=abc     \n"), std::string::npos);
}

TEST_F(PolicyText, TargetsReplaceOnFirstOccurrenceAndIndexNames)
{
    Rec rec("p1");
    ASSERT_EQ(rec.parse("rep_target=target:/old@h:"), 0);
    // Marks the old target as not set locally. The next parse then has to replace it at its first
    // rep_target and append at the second; otherwise /old would remain as a further entry.
    rec.pc.polcfg_origin[M_rep_target] = QVP_ORIGIN_DEFAULT;
    ASSERT_EQ(rec.parse("rep_target=\" [5 0 * * *] target:/a@h1:1    target:/b@h2:\"\nrep_target=target:/c@:"), 0);
    // Two rep_target options but three target words: the first option carries a and b under one
    // schedule, the second only c.
    ASSERT_EQ(rec.pc.polcfg_rep_targ_cnt, 2u);
    ASSERT_EQ(rec.pc.polcfg_target_cnt, 3u);
    const pol_target_t *t = rec.pc.polcfg_rep_target[0];
    ASSERT_NE(t->schedule, nullptr);
    EXPECT_EQ(t->target_cnt, 2u);
    // Entries refer to the shared name list by index: a is 0, b is 1 and c is 2. An index left
    // over from the replaced target would shift these numbers.
    EXPECT_STREQ(rec.pc.polcfg_target_names[t->target_idx[1]], "target:/b@h2:");
    EXPECT_EQ(rec.pc.polcfg_rep_target[1]->target_idx[0], 2u);
    // A ninth target word.
    std::string many = "rep_target=\"";
    for (int i = 0; i < 6; i++)
        many += " target:/d" + std::to_string(i) + "@h:";
    Rec full("p2");
    // The first option brings six words and the second three, so 8 is passed at the last word. The
    // count of 6 below shows that the second option is refused as a whole, without keeping the two
    // words that would have fitted.
    ASSERT_EQ(full.parse(many + "\"\nrep_target=\"target:/x@h: target:/y@h: target:/z@h:\""), -1);
    EXPECT_EQ(full.pc.polcfg_target_cnt, 6u);
}

TEST_F(PolicyText, SteeringRanges)
{
    Rec rec("p1");
    // Two bounds make three ranges: below 1G goes to a, from 1G up to just below 10G to b, and
    // from 10G on to c. A size equal to a bound belongs to the upper range, which the rows check
    // on both sides of each bound.
    ASSERT_EQ(rec.parse("objs_namespace=1G:10G:a|b|c"), 0);
    ASSERT_EQ(rec.pc.polcfg_cloud_steer_cnt, 3);
    EXPECT_STREQ(rec.pc.polcfg_cloud_container, "1G:10G:a|b|c");
    // A handle on the stack around a record that Rec owns. It must not go through release_policy,
    // because the record is freed by Rec's destructor.
    Policy_t p{&rec.pc, nullptr, 1};
    const uint64_t G = 1ull << 30;
    struct {
        uint64_t size;
        const char *ns;
    } rows[] = {{0, "a"}, {G - 1, "a"}, {G, "b"}, {10 * G - 1, "b"}, {10 * G, "c"}, {100 * G, "c"}};
    for (const auto &r : rows)
        EXPECT_STREQ(get_cloud_container(r.size, &p), r.ns) << r.size;
    Rec one("p2");
    ASSERT_EQ(one.parse("objs_namespace=1G:a"), 0);
    Policy_t q{&one.pc, nullptr, 1};
    EXPECT_STREQ(get_cloud_container(0, &q), "a");
    // One bound with only one namespace leaves sizes from 1G upwards without a target, and the
    // lookup answers null, so callers have to expect that even for a policy with steering.
    EXPECT_EQ(get_cloud_container(2 * G, &q), nullptr);
    Rec plain("p3");
    // Without bounds there are no ranges, and the single name is returned for the size asked
    // about.
    ASSERT_EQ(plain.parse("objs_namespace=ns1"), 0);
    Policy_t r{&plain.pc, nullptr, 1};
    EXPECT_STREQ(get_cloud_container(5, &r), "ns1");
    EXPECT_EQ(get_cloud_container(5, nullptr), nullptr);
}

TEST_F(PolicyText, FileFormAndTruncatedBuffer)
{
    Rec rec(nullptr, 7);
    // An option without a value counts as switched on, and the writer spells it out as dedup=on.
    ASSERT_EQ(rec.parse("dedup"), 0);
    EXPECT_EQ(rec.format(), "inherit=global\nkey=7\ndedup=on\n");
    char small[10];
    // Filled with a visible character, so a missing terminator would show up in the comparison.
    memset(small, 'x', sizeof small);
    // The result is the length of the full text, 15 + 6 + 9 = 30, not the number of bytes stored.
    // The buffer of 10 gets nine characters and the terminator. Callers detect a cut text by
    // comparing the result with their size.
    EXPECT_EQ(format_policy_contents(&rec.pc, QVPOL_FMT_FILE, small, sizeof small), 30u);
    EXPECT_EQ(std::string(small), "inherit=g");
    // The parent that is written when none was set depends on the name: others inherit from
    // global, global from default, and default has no inherit line.
    Rec global("global");
    EXPECT_EQ(global.format(), "name=global\ninherit=default\n");
    Rec def("default");
    EXPECT_EQ(def.format(), "name=default\n");
}

// Every option of the table, set to a value its parser accepts.
const char *const AllOptions =
    "name=rt,inherit=base,affinity=ab cd,ingest_off=\"[5 0 * * *]\",dedup=on,dedup_filter=yes\n"
    "max_seg_size=3m,max_seg_age=1:00:01,dedup_age=2h,dedup_min_size=4097,dedup_seg_size=2g\n"
    "dedup_min_round=1k,dedup_max_round=5g,dedup_skip=\"*.tmp\",dedup_pri=3,dedup_bfst=\"qvhost1\"\n"
    "fencepost_gap=16m,objs_id=\"s1\",was_namespace=\"1G:10G:a|b|c\",was_pri=4,objs_age=90s\n"
    "objs_min_size=1,objs_seg_size=0,was_skip=\"x\",trunc=on,trunc_age=1d,trunc_min_size=7\n"
    "trunc_low_water=10,trunc_high_water=90,trunc_stub_size=64k,trunc_skip=\"y\",trunc_pri=5\n"
    "rep_input=false,rep_output=on,rep_subtree=1,rep_dedup=n,rep_compress=y,rep_encrypt=true,rep_report=off\n"
    "rep_target=\"[@daily] target:/d@qvhost2:\",rep_target=\"target:/e@qvhost3:9\"\n"
    "rep_inline_size=8k,rep_copies=16,rep_realize=\"/mnt/qvfs1/r\",rep_callout=\"/bin/true\",rep_name=\"n\"\n"
    "rep_relation=\"rel\",rep_skip=\"z\",rep_off=\"[0 1 * * *]\",rep_pri=999\n";

TEST_F(PolicyText, FormatParseFormatIsStable)
{
    // No name is given, so the name rt can be taken from the text.
    Rec a;
    std::string msg;
    ASSERT_EQ(a.parse(AllOptions, &msg), 0) << msg;
    // The writer's output is compared with itself after one more parse, not with AllOptions,
    // because the writer brings spellings and order into its own form. A new option that is
    // written in a way the parser can't read back fails here.
    std::string first = a.format();
    Rec b;
    ASSERT_EQ(b.parse(first, &msg), 0) << msg << "\n" << first;
    EXPECT_EQ(b.format(), first);
    // The object-storage spellings are always written in their first form.
    EXPECT_EQ(first.find("was"), std::string::npos);
    EXPECT_NE(first.find("objs_namespace=\"1G:10G:a|b|c\"\n"), std::string::npos);
    EXPECT_NE(first.find("max_seg_age=1:00:01\n"), std::string::npos);
    EXPECT_NE(first.find("rep_input=false\n"), std::string::npos);
}

TEST_F(PolicyText, ConversionsRoundTripAndRefuseBadValues)
{
    Rec a;
    ASSERT_EQ(a.parse(AllOptions), 0);
    char err[512];
    Qvp_t *q = nullptr;
    // From the store's record to the public one and back again. The spot checks between the two
    // steps make sure the values are right in the middle, where two matching mistakes would
    // otherwise cancel out.
    ASSERT_EQ(_policy_to_qvp(&q, &a.pc, err, sizeof err), 0) << err;
    // rep_input=false becomes 0 in the public record, which allows only 1, 0 and -1 here.
    EXPECT_EQ(q->qvp_rep_input_ctrl, 0);
    EXPECT_EQ(q->qvp_trunc_min_age, 86400u);
    EXPECT_EQ(q->qvp_origin[M_dedup_regex], QVP_ORIGIN_LOCAL);
    PolicyConfig_t *back = nullptr;
    ASSERT_EQ(_qvp_to_policy(q, &back, err, sizeof err), 0) << err;
    Rec b;
    // The record made by the constructor is emptied before it is overwritten. The struct copy then
    // moves the strings of back into b, so only the outer block may be freed; freeing the contents
    // of back as well would release them twice.
    free_policy_config_contents(&b.pc);
    b.pc = *back;
    free(back);
    // Steering is not part of the public record; the namespace text is.
    EXPECT_EQ(b.format(), a.format());

    // Each entry damages one field of an otherwise valid record, so the refusal can be put down to
    // that field. Replaced strings are freed first because the record owns them.
    struct Bad {
        const char *what;
        void (*spoil)(Qvp_t *);
    } bad[] = {
        {"input outside 1, 0, -1", [](Qvp_t *x) { x->qvp_rep_input_ctrl = 5; }},
        {"line break in a text", [](Qvp_t *x) { free(x->qvp_rep_callout); x->qvp_rep_callout = strdup("a\nrep_callout=b"); }},
        {"quote in a name", [](Qvp_t *x) { free(x->qvp_name); x->qvp_name = strdup("a\"b"); }},
        {"control byte in affinity", [](Qvp_t *x) { x->qvp_affinity = 0x0102030405060708ull; }},
        {"empty target", [](Qvp_t *x) { free(x->qvp_rep_target_first->qvp_raw_target); x->qvp_rep_target_first->qvp_raw_target = strdup(""); }},
    };
    for (const Bad &c : bad) {
        SCOPED_TRACE(c.what);
        // A new copy for each case, as the damage would otherwise add up from one to the next.
        Qvp_t *copy = nullptr;
        ASSERT_EQ(_policy_to_qvp(&copy, &a.pc, err, sizeof err), 0);
        c.spoil(copy);
        // An address that can't be real. The null check afterwards then proves that the conversion
        // cleared the pointer on failure and didn't just leave it alone.
        PolicyConfig_t *out = reinterpret_cast<PolicyConfig_t *>(1);
        EXPECT_EQ(_qvp_to_policy(copy, &out, err, sizeof err), EINVAL);
        EXPECT_EQ(out, nullptr);
        qvp_free(&copy);
    }
    qvp_free(&q);
    EXPECT_EQ(q, nullptr);

    Rec odd("p1");
    // The origin says rep_input was set, but no flag bits hold a value for it. With nothing to
    // translate, the conversion must fail rather than pick one of the public values.
    odd.pc.polcfg_origin[M_rep_input_ctrl] = QVP_ORIGIN_LOCAL;
    Qvp_t *none = reinterpret_cast<Qvp_t *>(1);
    EXPECT_EQ(_policy_to_qvp(&none, &odd.pc, err, sizeof err), EINVAL);
    EXPECT_STREQ(err, "Policy: Invalid rep flags (2/0x0)");
    EXPECT_EQ(none, nullptr);
}

TEST_F(PolicyText, PublicTargetHelpers)
{
    Qvp_t *q = nullptr;
    char err[256];
    ASSERT_EQ(qvp_alloc(&q, err, sizeof err), 0);
    EXPECT_EQ(q->qvp_dedup_max_seg_sz, -1);
    EXPECT_EQ(q->qvp_fencepost_gap, 0);
    // The text is put together from its parts: the directory gets the leading slash it lacks, and
    // the host gets the closing colon that the parser requires.
    ASSERT_EQ(qvp_insert_rep_target(q, "[@hourly]", "dir", "qvhost2", err, sizeof err), 0);
    ASSERT_EQ(qvp_insert_rep_target_str(q, "target:/e@qvhost3:", err, sizeof err), 0);
    EXPECT_EQ(qvp_insert_rep_target_str(q, "target:/e@h:\nrep_callout=x", err, sizeof err), EINVAL);
    // The target added second went behind this one, and the refused third changed nothing at the
    // front.
    EXPECT_STREQ(q->qvp_rep_target_first->qvp_raw_target, "[@hourly] target:/dir@qvhost2:");
    EXPECT_EQ(q->qvp_origin[M_rep_target], QVP_ORIGIN_LOCAL);
    // Arrays and not string literals, since the function shortens the text in place. A text of
    // slashes alone becomes empty, and null is accepted.
    char s1[] = "a/b///", s2[] = "///";
    qvp_strip_trailing_slash(s1);
    qvp_strip_trailing_slash(s2);
    qvp_strip_trailing_slash(nullptr);
    EXPECT_STREQ(s1, "a/b");
    EXPECT_STREQ(s2, "");
    qvp_free(&q);
    // The first call sets the pointer to null, so a second call on the same variable does nothing.
    qvp_free(&q);
}

TEST_F(PolicyText, ValidationRules)
{
    PolDirs dirs;
    // Gives the OBJS rows something to be checked against: one id, s1, with the namespaces a and
    // b.
    PolDirs::write(dirs.cfg() + "/objs.conf", "objs_id=s1,access_host_ports=h,namespaces=a|b\n");
    // Each text parses without error, since its options are valid one by one; it is their
    // combination that validation refuses. The row with S1 passes although the file says s1, so
    // case is ignored for the id. With several namespaces each must exist: 1G:a|b passes, 1G:a|z
    // does not.
    struct Row {
        const char *name;
        uint64_t key;
        const char *text;
        const char *reason;  // null: valid
    } rows[] = {
        {nullptr, 0, "", "a policy must have a key or a name"},
        {"p", 0, "dedup_min_round=2m,dedup_max_round=1m", "dedup_max_round cannot be less than dedup_min_round"},
        {"p", 0, "dedup,objs", "Cannot have both dedup and OBJS enabled in same policy"},
        {"p", 0, "objs,rep_output", "Cannot have OBJS and replication enabled in same policy"},
        {"p", 0, "objs,objs_namespace=a", "objs_id must be specified when OBJS is turned on"},
        {"p", 0, "objs,objs_id=s1", "objs_namespace must be specified when OBJS is turned on"},
        {"p", 0, "objs,objs_id=s1,objs_namespace=z",
         "objs_id/objs_namespace must exist in objs.conf: couldn't find namespace z for objs_id s1 in "},
        {"p", 0, "objs_id=s1", "OBJS must be turned on to configure OBJS-related parameters"},
        {"p", 0, "trunc_low_water=0,trunc_high_water=80", "high/low watermarks must both be zero or non-zero"},
        {"p", 0, "trunc_low_water=80,trunc_high_water=80", "the high watermark must be greater than the low watermark"},
        {"p", 0, "inherit=p", "A policy can't inherit from itself"},
        {"p", 0, "rep_output", "replication requires target definitions"},
        {"p", 0, "objs,objs_id=S1,objs_namespace=b", nullptr},
        {"p", 0, "objs,objs_id=s1,objs_namespace=1G:a|b", nullptr},
        {"p", 0, "objs,objs_id=s1,objs_namespace=1G:a|z", "objs_id/objs_namespace must exist in objs.conf: "},
        {nullptr, 5, "trunc_low_water=10,trunc_high_water=80,rep_output,rep_target=target:/a@b:", nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        Rec rec(r.name, r.key);
        ASSERT_EQ(rec.parse(r.text), 0);
        char err[4096] = "";
        // Returns 1 for valid and 0 for refused, unlike the parser, where 0 means success.
        int ok = validate_policy(&rec.pc, 0, err, sizeof err);
        if (r.reason == nullptr) {
            EXPECT_EQ(ok, 1) << err;
            continue;
        }
        EXPECT_EQ(ok, 0);
        // Only the beginning is compared, because the reason may go on with text that varies, and
        // the policy's parameters follow it. A policy without a name shows up as empty quotes.
        std::string want = std::string("Policy '") + (r.name ? r.name : "") + "' failed validation:\nReason: " + r.reason;
        EXPECT_EQ(std::string(err).substr(0, want.size()), want);
        EXPECT_NE(std::string(err).find("\nParams: inherit="), std::string::npos);
    }
}

}  // namespace

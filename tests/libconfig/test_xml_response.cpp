// The response document and the choice of message rendering.
#include <gtest/gtest.h>
#include <string>
#include "xmltest.h"

namespace {

using namespace cfgtest;

// A missing text is reported here without ending the test; Take then gives an empty string, so the
// caller's own checks fail as well instead of reading a null pointer.
std::string Response(Handle &c)
{
    char *text = nullptr;
    emit_message_buffer(c.h, &text, CFG_MSGFMT_XML);
    EXPECT_NE(text, nullptr);
    return Take(text);
}

// The part of the document between <response> and </response>.
std::string Part(const std::string &doc)
{
    // The 11 is the length of the closing tag, which belongs to the result: with a = 10 and b = 50
    // the part is 51 characters long, positions 10 to 60. If either tag is missing the result is
    // empty and matches no row.
    size_t a = doc.find("<response>"), b = doc.find("</response>");
    return a == std::string::npos || b == std::string::npos ? "" : doc.substr(a, b + 11 - a);
}

// A handle read from our XML fixture: its elements carry ids.
struct Read : Handle {
    Read() : Handle(6, 4, nullptr)
    {
        // EXPECT and not ASSERT, because a fatal assertion returns from its function, which a
        // constructor does not allow.
        EXPECT_EQ(parse_config_file(h, 6, "qvfs4", Fixture("qvfs4.cfgx").c_str()), 0) << Show(Messages());
        // Messages left over from parsing would show up in the response, where the rows compare
        // every message.
        ClearMessages();
    }
};

TEST(CfgResponse, ResultActionsAndMessages)
{
    struct Row {
        const char *name;
        // A plain function pointer, so the lambdas in the rows cannot capture anything and work
        // only on the handle passed in.
        void (*fill)(Handle &);
        std::string want;
    } rows[] = {
        {"nothing to say", [](Handle &) {},
         "<response>\n    <result>success</result>\n    <messages/>\n  </response>"},
        {"actions of the four kinds only",
         [](Handle &c) {
             // Set in the opposite order to the one expected: unmount, with order 2, comes out
             // before updatefs, with order 3.
             set_required_action(c.h, ACTION_UPDATEFS);
             set_required_action(c.h, ACTION_UNMOUNT);
             // These two kinds are linked into the list by hand, without going through
             // set_required_action. The response must leave them out; if one were written, its
             // order 9 would stand out in the text.
             for (transform_actions t : {ACTION_UNKNOWN, ACTION_NONE}) {
                 cfg_action *a = (cfg_action *)cfg_calloc(1, sizeof *a);
                 a->action_type = t;
                 a->action_order = 9;
                 SLIST_INSERT_HEAD(&c->cfg_actions, a, action_link);
             }
         },
         "<response>\n    <result>success</result>\n    <actions>\n"
         "      <action order=\"2\">unmount</action>\n      <action order=\"3\">updatefs</action>\n"
         "    </actions>\n    <messages/>\n  </response>"},
        {"every kind of message, in the order found",
         [](Handle &c) {
             // The order is neither rising nor falling in severity, so any regrouping by kind
             // would show. The single error is enough to turn the result into "error", while the
             // row with only a warning stays "success".
             add_cfg_msg(c.h, nullptr, W, "qv warning");
             add_cfg_msg(c.h, nullptr, E, "qv error");
             add_cfg_msg(c.h, nullptr, D, "qv debug");
             add_cfg_msg(c.h, nullptr, I, "qv info");
         },
         "<response>\n    <result>error</result>\n    <messages>\n      <warning>qv warning</warning>\n"
         "      <error>qv error</error>\n      <debug>qv debug</debug>\n      <info>qv info</info>\n"
         "    </messages>\n  </response>"},
        {"escaped once, and what XML cannot carry replaced",
         [](Handle &c) { add_cfg_msg(c.h, nullptr, W, "a < b & \"c\" \001\xff"); },
         "<response>\n    <result>success</result>\n    <messages>\n"
         "      <warning>a &lt; b &amp; \"c\" ?\?</warning>\n    </messages>\n  </response>"},
        {"references to elements of the document",
         [](Handle &c) {
             // The third argument is looked up among the ids of the document. qvsg0 is found and
             // becomes ref; qvnowhere is not, so ref is dropped while attributeName stays; a null
             // attribute name, as for qvquotas, leaves out attributeName.
             add_cfg_msg(c.h, _create_context(c.h, 7, "qvsg0", "name", 0, 1), E, "about a group");
             add_cfg_msg(c.h, _create_context(c.h, 7, "qvnowhere", "name", 0, 1), E, "about nothing here");
             add_cfg_msg(c.h, _create_context(c.h, 7, "qvquotas", nullptr, 0, 1), I, "about a global");
         },
         "<response>\n    <result>error</result>\n    <messages>\n"
         "      <error ref=\"qvsg0\" attributeName=\"name\">about a group</error>\n"
         "      <error attributeName=\"name\">about nothing here</error>\n"
         "      <info ref=\"qvquotas\">about a global</info>\n    </messages>\n  </response>"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new handle for each row, so that actions and messages do not carry over.
        Read c;
        r.fill(c);
        std::string doc = Response(c);
        // Between the root and its configuration.
        EXPECT_LT(doc.find("<configDoc"), doc.find("<response>"));
        // The blank in "<config " matters: without it the search would stop at "<configDoc", which
        // comes before the response.
        EXPECT_LT(doc.find("</response>"), doc.find("<config "));
        EXPECT_EQ(Part(doc), r.want) << doc;
    }
}

TEST(CfgResponse, TheDocumentIsAConfigurationAsWell)
{
    Read c;
    // A message and an action make the response more than an empty shell, so the reader has to get
    // past real content in it.
    add_cfg_msg(c.h, _create_context(c.h, 7, "qvsg0", "name", 0, 1), W, "about a group");
    set_required_action(c.h, ACTION_METADUMP);
    std::string doc = Response(c);
    Handle again(6, 4, nullptr);
    ASSERT_EQ(ParseAs(again, doc, "cfgx", "qvfs4"), 0) << Show(again.Messages()) << doc;
    // Equal models show that reading the response along with the configuration changes no setting.
    EXPECT_EQ(Model(again), Model(c));
    // The skip comes only here, so that the parsing checks above still count on a machine without
    // xmllint.
    if (!Have("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    std::string out;
    EXPECT_EQ(Xmllint(doc, &out), 0) << out << doc;
}

TEST(CfgResponse, MixedMessagesValidate)
{
    if (!Have("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    Read c;
    // Kinds are mixed, one message has a ref, one points to an unknown id and one has no context:
    // the schema has to accept them in any sequence, with and without the attributes.
    add_cfg_msg(c.h, _create_context(c.h, 7, "qvsg0", "name", 0, 1), I, "info first");
    add_cfg_msg(c.h, _create_context(c.h, 7, "qvnowhere", nullptr, 0, 1), E, "error second <&>");
    add_cfg_msg(c.h, nullptr, W, "warning last");
    set_required_action(c.h, ACTION_UNMOUNT);
    std::string out, doc = Response(c);
    EXPECT_EQ(Xmllint(doc, &out), 0) << out << doc;
}

TEST(CfgResponse, FormatsOfTheMessages)
{
    Handle c;
    add_cfg_msg(c.h, nullptr, E, "qv error");
    add_cfg_msg(c.h, nullptr, W, "qv warning");
    char *text = nullptr;
    emit_message_buffer(c.h, &text, CFG_MSGFMT_TEXT);
    // A line break separates the messages, but none follows the last.
    EXPECT_EQ(Take(text), "error: qv error\nwarning: qv warning");

    char sentinel = 0;
    // Pointing text at a local variable makes any write to it visible: an unknown format must
    // print its one line and leave the caller's pointer as it was. The second call passes no place
    // for the result and must add nothing to the output.
    text = &sentinel;
    testing::internal::CaptureStdout();
    emit_message_buffer(c.h, &text, 3);
    emit_message_buffer(c.h, nullptr, CFG_MSGFMT_XML);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown message format: 3\n");
    EXPECT_EQ(text, &sentinel);

    // The escaping helper callers may use on texts of their own.
    char escaped[64];
    // The function is given no buffer size, so the caller must allow for growth: these 8
    // characters become 28, plus the terminating NUL. Quotes are escaped here, whereas the message
    // texts in the response keep them as they are.
    cleanup_xml("a<b>&\"c\"", escaped);
    EXPECT_STREQ(escaped, "a&lt;b&gt;&amp;&quot;c&quot;");
}

}  // namespace

/*
 * Checks groq::read_reply, which takes an HTTP status and a response body and gives either the
 * trimmed "text" field or an error message. Every Case goes through the one parameterized test
 * below, and an empty expected error means the case must succeed. The suites cover the 200–299
 * range, body shapes, out-of-range numbers, long error bodies cut with an ellipsis, JSON syntax
 * errors with their position, and repair of bytes that are not UTF-8.
 */
#include "groq.hpp"

#include <gtest/gtest.h>

namespace {

// status and body are the inputs; text is checked only when error is empty, and error is checked
// only when it is not.
struct Case {
    long status;
    std::string body;
    std::string text;   // when it succeeds
    std::string error;  // when it fails
};

// Failure messages name a case by its inputs only, since text and error are the expectations.
void PrintTo(const Case& c, std::ostream* os) { *os << c.status << " " << testing::PrintToString(c.body); }

class ReadReply : public testing::TestWithParam<Case> {};

TEST_P(ReadReply, GivesTheTrimmedTextOrTheErrorText) {
    const Case& c = GetParam();
    const auto result = groq::read_reply(c.status, c.body);
    // The path is chosen by the expected error alone, so a success whose text is empty, such as
    // {"text":""}, still takes this branch.
    if (c.error.empty()) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, c.text);
    } else {
        // The streamed value is built only when the assertion fails, and the result then holds a
        // value to print.
        ASSERT_FALSE(result.has_value()) << "gave " << *result;
        EXPECT_EQ(result.error(), c.error);
    }
}

// A valid success body, reused for the status cases to show that it is ignored outside 200–299.
const std::string OK_BODY = R"({"text":"bonjour"})";
// Expected whenever the body is valid JSON but is not an object with a string "text".
const std::string NO_TEXT = "Réponse Groq sans champ 'text'.";

// 200, 204 and 299 succeed. Any other status gives "Groq <status> <reason>: <body>", and a status
// with no known reason, such as 199, 599 or 0, gets "<unknown status code>".
INSTANTIATE_TEST_SUITE_P(
    Statuses, ReadReply,
    testing::Values(
        Case{200, OK_BODY, "bonjour", ""}, Case{299, OK_BODY, "bonjour", ""},
        Case{204, OK_BODY, "bonjour", ""},
        // Outside 200-299 the body does not matter, even a good one.
        Case{199, OK_BODY, "", "Groq 199 <unknown status code>: " + OK_BODY},
        Case{300, OK_BODY, "", "Groq 300 Multiple Choices: " + OK_BODY},
        Case{400, OK_BODY, "", "Groq 400 Bad Request: " + OK_BODY},
        Case{401, R"({"error":{"message":"Invalid API Key"}})", "",
             R"(Groq 401 Unauthorized: {"error":{"message":"Invalid API Key"}})"},
        Case{413, "too big", "", "Groq 413 Payload Too Large: too big"},
        Case{429, "", "", "Groq 429 Too Many Requests: "},
        Case{500, "<html>oops</html>", "", "Groq 500 Internal Server Error: <html>oops</html>"},
        Case{503, "x", "", "Groq 503 Service Unavailable: x"},
        Case{599, "x", "", "Groq 599 <unknown status code>: x"},
        Case{0, "", "", "Groq 0 <unknown status code>: "}));

// Trimming also removes Unicode spaces. Blank text succeeds as "". Extra fields are ignored. With
// a repeated key the last one wins, so the result is "dernier". A number, null, an array, a
// missing key or a non-object all give NO_TEXT.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ReadReply,
    testing::Values(
        Case{200, R"({"text":"  un mot  "})", "un mot", ""},
        Case{200, "{\"text\":\"\\n\\t mot\\r\\n\"}", "mot", ""},
        Case{200, R"({"text":"\u00a0\u3000mot\u2003"})", "mot", ""},  // Unicode white space too
        Case{200, R"({"text":""})", "", ""}, Case{200, R"({"text":"   "})", "", ""},
        Case{200, R"({"text":"a b","x_groq":{"id":"req_1"},"segments":[]})", "a b", ""},
        Case{200, R"({"text":"premier","text":"dernier"})", "dernier", ""},
        Case{200, R"({"text":12})", "", NO_TEXT}, Case{200, R"({"text":null})", "", NO_TEXT},
        Case{200, R"({"texte":"x"})", "", NO_TEXT}, Case{200, R"({})", "", NO_TEXT},
        Case{200, R"(["text","x"])", "", NO_TEXT}, Case{200, R"("text")", "", NO_TEXT},
        Case{200, R"({"text":["x"]})", "", NO_TEXT}));

// Numbers beyond the range of a double are valid JSON, and no number counts in a reply.
const std::string HUGE_INTEGER(400, '9');
// Column 12 of {"x":1e999,} is the closing brace, so the position is counted correctly past the
// huge number. "1e999" as a string is kept as text.
INSTANTIATE_TEST_SUITE_P(
    HugeNumbers, ReadReply,
    testing::Values(Case{200, R"({"text":"hello","x":{"id":1e999}})", "hello", ""},
                    Case{200, R"({"x":[-1E+999, 2.5e400],"text":" a "})", "a", ""},
                    Case{200, R"({"n":)" + HUGE_INTEGER + R"(,"text":"b"})", "b", ""},
                    Case{200, R"({"text":"1e999"})", "1e999", ""},
                    Case{200, R"({"text":1e999})", "", NO_TEXT}, Case{200, "1e999", "", NO_TEXT},
                    // A fault after such a number is still told where it is.
                    Case{200, R"({"x":1e999,})", "",
                         "syntax error while parsing object key - unexpected '}'; expected string "
                         "literal at line 1 column 12"}));

// An error body is shown up to 500 characters, never cut inside one.
const std::string E_ACUTE = "\xc3\xa9";
// Joins piece times times; zero or fewer gives "".
std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}
// E_ACUTE is two bytes. So 500 of them (1000 bytes) pass whole, which shows the limit counts
// characters. 501 are cut to 500 and followed by U+2026, the three bytes e2 80 a6, and 5000 'x'
// likewise keep 500.
INSTANTIATE_TEST_SUITE_P(
    LongErrorBodies, ReadReply,
    testing::Values(Case{500, repeated(E_ACUTE, 500), "", "Groq 500 Internal Server Error: " + repeated(E_ACUTE, 500)},
                    Case{500, repeated(E_ACUTE, 501), "",
                         "Groq 500 Internal Server Error: " + repeated(E_ACUTE, 500) + "\xe2\x80\xa6"},
                    Case{413, std::string(5000, 'x'), "",
                         "Groq 413 Payload Too Large: " + std::string(500, 'x') + "\xe2\x80\xa6"}));

// A body that is not JSON gets the reader's description and the position of the fault.
INSTANTIATE_TEST_SUITE_P(
    NotJson, ReadReply,
    testing::Values(
        Case{200, "<html>", "",
             "syntax error while parsing value - invalid literal; last read: '<' at line 1 column 1"},
        Case{200, "", "",
             "syntax error while parsing value - unexpected end of input; expected '[', '{', or "
             "a literal at line 1 column 1"},
        Case{200, "{\n  \"text\": \"a\",\n  oops\n}", "",
             "syntax error while parsing object key - invalid literal; last read: "
             "'\"a\",<U+000A>  o'; expected string literal at line 3 column 3"},
        Case{200, R"({"text":"a"} trailing)", "",
             "syntax error while parsing value - invalid literal; last read: '\"a\"} tra'; "
             "expected end of input at line 1 column 16"}));

// Bytes that are not UTF-8 are shown as U+FFFD, one for each maximal bad sequence.
INSTANTIATE_TEST_SUITE_P(
    Utf8, ReadReply,
    testing::Values(
        Case{400, "a\xff" "b", "", "Groq 400 Bad Request: a\xef\xbf\xbd" "b"},
        Case{400, "\xc3(", "", "Groq 400 Bad Request: \xef\xbf\xbd("},
        Case{400, "\xe2\x82", "", "Groq 400 Bad Request: \xef\xbf\xbd"},       // cut short
        Case{400, "\xe0\x80\x80", "", "Groq 400 Bad Request: \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        Case{400, "\xed\xa0\x80", "", "Groq 400 Bad Request: \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        Case{400, "\xf4\x90\x80\x80", "",
             "Groq 400 Bad Request: \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        Case{400, "\xf0\x9f\x98", "", "Groq 400 Bad Request: \xef\xbf\xbd"},
        Case{400, "d\xc3\xa9j\xc3\xa0 \xf0\x9f\x98\x80", "", "Groq 400 Bad Request: déjà 😀"},
        Case{200, "{\"text\":\"caf\xe9\"}", "caf\xef\xbf\xbd", ""}));

}  // namespace

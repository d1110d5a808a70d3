// Directory spec expansion, the full-path step and the environment functions,
// over the fake platform.  Its scene: temporary directory C:\Temp\, profile
// C:\Users\user, local application data C:\Users\user\AppData\Local, the
// launcher C:\Apps\launcher.exe, process id 4242, current directory C:\Work.
#include "dirspec/spec.h"

#include "buildcfg/buildcfg.h"
#include "platform/fake/fake.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

// Values unlike each other and unlike the shipped ones, so that a token
// reading the wrong setting shows.
BuildConfig build_config = {u"{CACHE_DIR}\\SORVAN-Studio-Setup\\1.43.2",
                            u"ACME", u"Road Runner", u"1.2.3.4", u"5.6.7.8", u"9.10.11.12",
                            nullptr, 0};

namespace {

using Scene = std::function<void()>;

// File times count units of 100 ns, so UNIX_EPOCH + 50 is 5 microseconds past the epoch and
// 10000000 more is one second. The constant is itself a whole number of seconds, so it adds
// nothing to the fraction that {TIME_US} shows.
constexpr std::uint64_t UNIX_EPOCH = 116444736000000000ull;  // 1970-01-01 as a file time

// What a call to expand_spec left behind. The text is kept on failure too, because the tests also
// pin down how much of the output stands when a spec is refused.
struct Expansion {
    bool ok;
    std::u16string text;
};

// Expands in this process over the current scene.  One guard unit behind the
// capacity shows any write past it.
Expansion expand(const std::u16string& spec, std::size_t capacity = PATH_CHARS) {
    // The buffer starts without a single zero unit, so the text returned below ends where
    // expand_spec put its terminator. It must write one even when it returns false, or building
    // the string would run on past the end.
    std::vector<char16> out(capacity + 1, u'#');
    bool ok = expand_spec(out.data(), spec.c_str(), capacity);
    EXPECT_EQ(out[capacity], u'#') << "written past the capacity";
    return {ok, std::u16string(out.data())};
}

// One row of a table for check. A null scene leaves the fake as reset made it. The capacity comes
// last, so a row that gives one must fill the scene's place with nullptr.
struct Case {
    const char* what;
    std::u16string spec;
    bool ok;
    std::u16string text;
    Scene scene = nullptr;
    std::size_t capacity = PATH_CHARS;
};

// Runs the rows independently of each other. The reset comes before the scene, so a variable, a
// kept value or an armed failure from one row cannot reach the next: the row that presets
// ZORBEL_ONEFILE_TIME_US to 1 is followed by rows that need the value made afresh from the clock.
void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset();
        if (c.scene) c.scene();
        Expansion e = expand(c.spec, c.capacity);
        EXPECT_EQ(e.ok, c.ok);
        EXPECT_EQ(fake::narrow(e.text), fake::narrow(c.text));
        EXPECT_EQ(fake::state().out + fake::state().err, "") << "expansion prints nothing";
    }
}

// The scene helpers change nothing when the table is built. They return a closure that check calls
// after its reset. The capture is by value because the arguments, often temporaries, are gone by
// then.
Scene env(const std::u16string& name, const std::u16string& value) {
    return [=] { fake::set_env(name, value); };
}
Scene program(const std::u16string& path) {
    return [=] { fake::state().module_file_name = path; };
}
Scene profile(const std::u16string& path) {
    return [=] { fake::state().profile = path; };
}
Scene file_time(std::uint64_t t) {
    return [=] { fake::state().file_time = t; };
}
// Arms the first call of the given kind to fail. Failures are addressed by the number of the call,
// counted from the reset, which is why a test that has already made such calls must compute the
// number instead.
Scene failing(fake::Call call) {
    return [=] { fake::fail(call, 1, platform::ERROR_ACCESS_DENIED); };
}

const std::u16string LOCAL = u"C:\\Users\\user\\AppData\\Local";

// The rows with a preset variable show that a kept value is copied as it stands, without a check
// of its form: "not random" and "x" come back unchanged. The parent's process id is the exception,
// since it must be digits. {TIME} is kept under ZORBEL_ONEFILE_START, not under its own name.
TEST(ExpandSpec, EveryTokenHasItsValue) {
    // {TIME_US} is the microsecond part of the current second, padded to six digits. 59 units of
    // 100 ns divide down to 5, giving 000005. 7 seconds plus 9999990 units are 7999999
    // microseconds, of which the last six digits, 999999, remain. {TIME} is the whole file time,
    // undivided.
    check({
        {"TEMP", u"{TEMP}", true, u"C:\\Temp"},
        {"PROGRAM", u"{PROGRAM}", true, u"C:\\Apps\\launcher.exe"},
        {"PROGRAM_BASE", u"{PROGRAM_BASE}", true, u"C:\\Apps\\launcher"},
        {"PROGRAM_DIR", u"{PROGRAM_DIR}", true, u"C:\\Apps"},
        {"PID, no parent set", u"{PID}", true, u"4242"},
        {"PID from the parent", u"{PID}", true, u"17", env(u"ZORBEL_ONEFILE_PARENT", u"17")},
        {"PID, empty parent", u"{PID}", true, u"4242", env(u"ZORBEL_ONEFILE_PARENT", u"")},
        {"HOME", u"{HOME}", true, u"C:\\Users\\user"},
        {"CACHE_DIR", u"{CACHE_DIR}", true, LOCAL},
        {"COMPANY", u"{COMPANY}", true, u"ACME"},
        {"PRODUCT", u"{PRODUCT}", true, u"Road Runner"},
        {"VERSION", u"{VERSION}", true, u"1.2.3.4"},
        {"FILE_VERSION", u"{FILE_VERSION}", true, u"5.6.7.8"},
        {"PRODUCT_VERSION", u"{PRODUCT_VERSION}", true, u"9.10.11.12"},
        {"RANDOM kept, any form", u"{RANDOM}", true, u"not random",
         env(u"ZORBEL_ONEFILE_RANDOM", u"not random")},
        {"TIME_US kept", u"{TIME_US}", true, u"1", env(u"ZORBEL_ONEFILE_TIME_US", u"1")},
        {"TIME kept", u"{TIME}", true, u"x", env(u"ZORBEL_ONEFILE_START", u"x")},
        {"TIME_US at 5 us", u"{TIME_US}", true, u"000005", file_time(UNIX_EPOCH + 50)},
        {"TIME_US drops the 100 ns", u"{TIME_US}", true, u"000005", file_time(UNIX_EPOCH + 59)},
        {"TIME_US last of a second", u"{TIME_US}", true, u"999999",
         file_time(UNIX_EPOCH + 7 * 10000000ull + 9999990)},
        {"TIME at the Unix epoch", u"{TIME}", true, u"116444736000000000", file_time(UNIX_EPOCH)},
        {"the shipped spec", u"{CACHE_DIR}\\SORVAN-Studio-Setup\\1.43.2", true,
         LOCAL + u"\\SORVAN-Studio-Setup\\1.43.2"},
        {"empty spec", u"", true, u""},
    });
}

// A name left open at the end of the spec is dropped and the expansion still succeeds, while a
// closed name that matches nothing fails it. A second opening brace throws away what was
// collected, so "{a{HOME}" loses the "a". On failure the output keeps what came before the token,
// including its last backslash.
TEST(ExpandSpec, NamesAndBraces) {
    // One unit less than the name buffer, which leaves room for the terminator.
    std::u16string longest(TOKEN_NAME_CHARS - 1, u'A');
    check({
        {"lower case", u"{home}", true, u"C:\\Users\\user"},
        {"mixed case", u"{Home}\\{Program_Base}", true, u"C:\\Users\\user\\C:\\Apps\\launcher"},
        {"empty name", u"C:\\a\\{}\\b", false, u"C:\\a\\"},
        {"unknown name", u"C:\\a\\{NOPE}\\b", false, u"C:\\a\\"},
        {"a prefix of a name", u"x{TIM}", false, u"x"},
        {"open name at the end", u"C:\\a{HOME", true, u"C:\\a"},
        {"lone brace at the end", u"C:\\a{", true, u"C:\\a"},
        {"second brace restarts", u"{a{HOME}", true, u"C:\\Users\\user"},
        {"closing brace outside", u"a}b", true, u"a}b"},
        {"closing brace after a token", u"{PID}}", true, u"4242}"},
        // A name of 1023 units still fits and simply matches nothing; one unit
        // more fails at once, even with no closing brace to come.
        {"longest name, unknown", u"x{" + longest + u"}", false, u"x"},
        {"longest name, left open", u"x{" + longest, true, u"x"},
        {"name outgrows its buffer", u"x{" + longest + u"A", false, u"x"},
    });
}

// After {TEMP}, {HOME} and {CACHE_DIR} the trailing backslashes are removed from everything
// written so far, not just from the token's value. With an empty profile, "C:\x\\{HOME}" has
// "C:\x\\" in the buffer at that point and shrinks to "C:\x". A backslash that follows the token
// in the spec is written after this step and so survives.
TEST(ExpandSpec, BackslashRuleLooksAtTheWholeOutput) {
    check({
        {"TEMP loses its own backslash", u"{TEMP}\\x", true, u"C:\\Temp\\x"},
        {"TEMP doubled", u"{TEMP}{TEMP}", true, u"C:\\TempC:\\Temp"},
        {"HOME at a drive root", u"{HOME}", true, u"D:", profile(u"D:\\")},
        {"HOME at a drive root, then a name", u"{HOME}\\x", true, u"D:\\x", profile(u"D:\\")},
        {"empty HOME eats the backslashes before it", u"C:\\x\\\\{HOME}", true, u"C:\\x",
         profile(u"")},
        {"CACHE_DIR trailing backslashes", u"{CACHE_DIR}", true, u"E:\\c",
         [] { fake::state().local_appdata = u"E:\\c\\\\"; }},
        {"inner backslashes stay", u"{HOME}", true, u"\\\\srv\\share", profile(u"\\\\srv\\share\\")},
        {"PROGRAM is not stripped", u"{PROGRAM}", true, u"C:\\odd\\", program(u"C:\\odd\\")},
        {"nor a literal", u"{PID}\\", true, u"4242\\"},
    });
}

// {PROGRAM_BASE} drops a final ".exe" in upper or lower case and leaves other endings alone. The
// path "exe" is shorter than the suffix, so the length has to be checked before the comparison.
// {PROGRAM_DIR} cuts at the last backslash and drops that too, so "C:\launcher.exe" gives "C:",
// and a path with no backslash stays whole.
TEST(ExpandSpec, ProgramBaseAndDir) {
    check({
        {"BASE, upper-case .EXE", u"{PROGRAM_BASE}", true, u"C:\\A\\B", program(u"C:\\A\\B.EXE")},
        {"BASE, .exe.bak stays", u"{PROGRAM_BASE}", true, u"C:\\A\\b.exe.bak",
         program(u"C:\\A\\b.exe.bak")},
        {"BASE, .com stays", u"{PROGRAM_BASE}", true, u"C:\\A\\b.com", program(u"C:\\A\\b.com")},
        {"BASE, three characters", u"{PROGRAM_BASE}", true, u"exe", program(u"exe")},
        {"BASE, .exe alone", u"{PROGRAM_BASE}", true, u"", program(u".exe")},
        {"DIR, drive root", u"{PROGRAM_DIR}", true, u"C:", program(u"C:\\launcher.exe")},
        {"DIR, backslash first", u"{PROGRAM_DIR}", true, u"", program(u"\\launcher.exe")},
        {"DIR, no backslash", u"{PROGRAM_DIR}", true, u"launcher.exe", program(u"launcher.exe")},
        {"DIR after text", u"x-{PROGRAM_DIR}-y", true, u"x-C:\\Apps-y"},
    });
}

// The failed rows keep the backslash of "C:\x\", so stripping happens after a successful query and
// not before. {TEMP} differs: it goes on to strip although it added nothing, and that leaves
// "C:\x".
TEST(ExpandSpec, FailingQueriesFailTheExpansion) {
    check({
        {"PROGRAM", u"C:\\x\\{PROGRAM}", false, u"C:\\x\\", failing(fake::Call::GetModuleFileNameW)},
        {"PROGRAM_BASE", u"C:\\x\\{PROGRAM_BASE}", false, u"C:\\x\\",
         failing(fake::Call::GetModuleFileNameW)},
        {"PROGRAM_DIR", u"C:\\x\\{PROGRAM_DIR}", false, u"C:\\x\\",
         failing(fake::Call::GetModuleFileNameW)},
        {"HOME", u"C:\\x\\{HOME}", false, u"C:\\x\\", failing(fake::Call::SHGetFolderPathW)},
        {"CACHE_DIR", u"C:\\x\\{CACHE_DIR}", false, u"C:\\x\\",
         failing(fake::Call::SHGetFolderPathW)},
        // The temporary directory is never a failure: at worst it adds nothing.
        {"TEMP", u"C:\\x\\{TEMP}", true, u"C:\\x", failing(fake::Call::GetTempPathW)},
    });
}

// Too little room has a different result for each kind of text. A literal fails the expansion,
// {TEMP} adds nothing, and {PROGRAM} is cut. "C:\Temp\" needs 9 units with its terminator,
// although 7 remain after stripping. After "ab", a capacity of 8 leaves 6 units, so 5 characters
// of the program path. At 20 the path is cut to "C:\Apps\launcher.ex", which no longer ends in
// ".exe", so {PROGRAM_BASE} removes nothing and still succeeds.
TEST(ExpandSpec, Capacity) {
    check({
        {"n literals, n + 1 units", u"abc", true, u"abc", nullptr, 4},
        {"n literals, n units", u"abc", false, u"ab", nullptr, 3},
        {"one literal, one unit", u"a", false, u"", nullptr, 1},
        {"literal after a token", u"{COMPANY}x", false, u"ACME", nullptr, 5},
        {"TEMP just fits", u"{TEMP}", true, u"C:\\Temp", nullptr, 9},
        {"TEMP one short adds nothing", u"{TEMP}", true, u"", nullptr, 8},
        {"TEMP that does not fit still strips", u"C:\\x\\{TEMP}", true, u"C:\\x", nullptr, 8},
        {"PROGRAM arrives cut", u"ab{PROGRAM}", true, u"abC:\\Ap", nullptr, 8},
        {"PROGRAM_BASE of a cut path", u"{PROGRAM_BASE}", true, u"C:\\Apps\\launcher.ex",
         nullptr, 20},
        {"PROGRAM_BASE just fits", u"{PROGRAM_BASE}", true, u"C:\\Apps\\launcher", nullptr, 21},
    });
}

// Every other value must fit whole: with exactly its length in units (no room
// for the terminator) the process ends, with one unit more it is appended.
TEST(ExpandSpec, ValueOneUnitTooLongAborts) {
    // The value is the complete expected output, text before the token included, because both
    // capacities are computed from its length. For "ACME" these are 5, which succeeds, and 4,
    // which aborts.
    struct Row {
        const char* what;
        std::u16string spec;
        std::u16string value;
        Scene scene = nullptr;
    };
    const Row rows[] = {
        {"COMPANY", u"{COMPANY}", u"ACME"},
        {"HOME", u"{HOME}", u"C:\\Users\\user"},
        {"CACHE_DIR after text", u"ab{CACHE_DIR}", u"ab" + LOCAL},
        {"PID", u"{PID}", u"4242"},
        {"PID from the parent", u"{PID}", u"00077", env(u"ZORBEL_ONEFILE_PARENT", u"00077")},
        {"TIME", u"{TIME}", u"116444736000000000", file_time(UNIX_EPOCH)},
        {"TIME_US", u"{TIME_US}", u"000005", file_time(UNIX_EPOCH + 50)},
        {"RANDOM, preset", u"{RANDOM}", u"abcdefghijk", env(u"ZORBEL_ONEFILE_RANDOM", u"abcdefghijk")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fake::reset();
        if (r.scene) r.scene();
        Expansion e = expand(r.spec, r.value.size() + 1);
        EXPECT_TRUE(e.ok);
        EXPECT_EQ(fake::narrow(e.text), fake::narrow(r.value));

        // The first expansion stored {TIME} and {TIME_US} in the environment. Without a second
        // reset and scene, the abort would be tested on a kept value and no longer on a freshly
        // made one.
        fake::reset();
        if (r.scene) r.scene();
        std::u16string spec = r.spec;
        std::size_t capacity = r.value.size();
        // An abort inside fake::run comes back as an Outcome, so the test program itself goes on
        // to the next row.
        fake::Outcome o = fake::run([&] {
            std::vector<char16> out(capacity);
            expand_spec(out.data(), spec.c_str(), capacity);
            return 0;
        });
        EXPECT_EQ(o.end, fake::Outcome::Aborted) << fake::describe(o);
        EXPECT_EQ(fake::state().out + fake::state().err, "");
    }
}

// An empty parent falls back to the launcher's own process id, but one with a wrong character ends
// the process. The check covers the whole value, so "12a" is refused despite its leading digits,
// as are a sign and a space at the front or in the middle. Leading zeros pass and are kept, as the
// "00077" row above shows.
TEST(ExpandSpec, ParentThatIsNotAllDigitsAborts) {
    for (const char16* parent : {u"12a", u"-5", u" 12", u"1 2"}) {
        SCOPED_TRACE(fake::narrow(parent));
        fake::reset();
        fake::set_env(u"ZORBEL_ONEFILE_PARENT", parent);
        fake::Outcome o = fake::run([] {
            char16 out[64];
            expand_spec(out, u"{PID}", 64);
            return 0;
        });
        EXPECT_EQ(o.end, fake::Outcome::Aborted) << fake::describe(o);
    }
}

TEST(RandomValue, SeedOneGivesTheKnownBytesAndText) {
    const std::uint8_t expected[RANDOM_BYTES] = {0x21, 0x01, 0xc5, 0x4f, 0xd1, 0xd0, 0x1a, 0xb2};
    for (std::uint32_t seed : {1u, 0u}) {  // 0 would stay 0 for ever, so it counts as 1
        SCOPED_TRACE(seed);
        std::uint8_t bytes[RANDOM_BYTES];
        random_bytes(seed, bytes);
        EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 8),
                  std::vector<std::uint8_t>(expected, expected + 8));
        // One unit more than the text, for the terminator that narrow relies on to find the end.
        char16 text[RANDOM_CHARS + 1];
        encode_random(bytes, text);
        // The first three bytes, 21 01 c5, regrouped into six bits are 8, 16, 7 and 5, which are
        // the letters I, Q, H and F.
        EXPECT_EQ(fake::narrow(text), "IQHFT9HQGrI");
    }
}

TEST(RandomValue, EncodingCoversEveryBitOnce) {
    // All ones and single bits: base64url of 8 bytes, RFC 4648 section 5, no padding.
    struct Row {
        std::uint8_t bytes[RANDOM_BYTES];
        const char* text;
    };
    // Eight bytes are 64 bits. Ten characters take 60 of them, and the eleventh holds the last
    // four followed by two zero bits, so a final byte of 0x0f gives 111100, which is 60 or "8".
    // The 0x80 in the seventh byte is bit 48, the top bit of the ninth character, hence the single
    // "g". The bytes fb ef be are 111110 four times, which is "-".
    const Row rows[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "AAAAAAAAAAA"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "__________8"},
        {{0xfb, 0xef, 0xbe, 0, 0, 0, 0, 0}, "----AAAAAAA"},
        {{0, 0, 0, 0, 0, 0, 0, 0x0f}, "AAAAAAAAAA8"},
        {{0, 0, 0, 0, 0, 0, 0x80, 0}, "AAAAAAAAgAA"},
        {{1, 2, 3, 4, 5, 6, 7, 8}, "AQIDBAUGBwg"},
    };
    for (const Row& r : rows) {
        char16 text[RANDOM_CHARS + 1];
        encode_random(r.bytes, text);
        EXPECT_EQ(fake::narrow(text), r.text);
    }
}

TEST(RandomValue, GeneratedValuesVaryAndEndInOneOfSixteen) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::string last = "AEIMQUYcgkosw048";  // positions 0, 4, 8 ... 60
    std::set<std::u16string> seen;
    int made = 0;
    // Makes one value from the given counter and process id. The lambda returns nothing because
    // the ASSERT macros need that; a failed one leaves just the lambda, before the value is
    // recorded or counted.
    auto one = [&](std::int64_t counter, std::uint32_t pid) {
        // Also removes the kept ZORBEL_ONEFILE_RANDOM. With it in place, later calls would return
        // the first value again whatever the counter says.
        fake::reset();
        fake::state().performance_counter = counter;
        fake::state().pid = pid;
        Expansion e = expand(u"{RANDOM}");
        ASSERT_TRUE(e.ok);
        ASSERT_EQ(e.text.size(), RANDOM_CHARS);
        for (char16 c : e.text) EXPECT_NE(alphabet.find(char(c)), std::string::npos);
        EXPECT_NE(last.find(char(e.text[10])), std::string::npos) << fake::narrow(e.text);
        seen.insert(e.text);
        ++made;
    };
    // The counter's low and high halves and the process id all reach the seed.
    for (std::int64_t c = 0; c < 200; ++c) one(c, 4242);
    // Shifted by 32 the low half of the counter is zero, so values that differ here must get their
    // difference from the high half.
    for (std::int64_t c = 1000; c < 1020; ++c) one(c << 32, 4242);
    for (std::uint32_t p = 1; p <= 20; ++p) one(0, p);
    // 200 + 20 + 20 values are made from different inputs, and a single repeat among the 240 would
    // make the set smaller than the count.
    EXPECT_EQ(seen.size(), std::size_t(made));
}

// {RANDOM}, {TIME_US} and {TIME}: the first expansion of the run makes the
// value and stores it; the same spec and later calls reuse it, even when the
// source has moved on.
TEST(PerRunValues, MadeOnceThenKeptInTheEnvironment) {
    struct Row {
        const char16* token;
        const char16* variable;
        Scene move_on;  // changes what a fresh value would be made from
    };
    // The steps fit what each token shows. 4310 units are 431 microseconds, which changes
    // {TIME_US}. The 10000000 units used for {TIME} are exactly one second and would leave the six
    // digits of {TIME_US} as they were.
    const Row rows[] = {
        {u"{RANDOM}", u"ZORBEL_ONEFILE_RANDOM", [] { fake::state().performance_counter += 977; }},
        {u"{TIME_US}", u"ZORBEL_ONEFILE_TIME_US", [] { fake::state().file_time += 4310; }},
        {u"{TIME}", u"ZORBEL_ONEFILE_START", [] { fake::state().file_time += 10000000; }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(fake::narrow(r.variable));
        fake::reset();
        std::u16string token = r.token;
        // The token stands twice, so the second use must already find the value stored by the
        // first. The backslash between them marks where to split, which works because none of the
        // three values contains one.
        Expansion first = expand(token + u"\\" + token);
        ASSERT_TRUE(first.ok);
        std::size_t half = first.text.find(u'\\');
        ASSERT_NE(half, std::u16string::npos);
        std::u16string value = first.text.substr(0, half);
        EXPECT_FALSE(value.empty());
        EXPECT_EQ(fake::narrow(first.text.substr(half + 1)), fake::narrow(value));
        ASSERT_NE(fake::get_env(r.variable), nullptr);
        EXPECT_EQ(fake::narrow(*fake::get_env(r.variable)), fake::narrow(value));
        int sets = 0;
        for (const std::string& line : fake::state().log)
            sets += line.rfind("SetEnvironmentVariableW " + fake::narrow(r.variable), 0) == 0;
        // A single write for two uses shows that the second read the variable and did not make and
        // store the value again.
        EXPECT_EQ(sets, 1);

        r.move_on();
        Expansion later = expand(token);
        EXPECT_EQ(fake::narrow(later.text), fake::narrow(value));

        // Without the variable the moved source does give another value.
        fake::state().env.erase(fake::fold(r.variable));
        // Guards the check before it: if moving the source had no effect on a new value, the later
        // expansion would have matched even without the variable.
        Expansion fresh = expand(token);
        EXPECT_NE(fake::narrow(fresh.text), fake::narrow(value));
    }
}

TEST(PerRunValues, TimeAndTimeUsTakeTheirOwnReadings) {
    fake::reset();
    fake::state().file_time = UNIX_EPOCH - 10;
    // The hook moves the clock before the reading is delivered. The first reading is therefore
    // UNIX_EPOCH itself, with fraction 000000, and the second is 10 units later. One shared
    // reading would make {TIME} end in 00 instead of 10.
    fake::on_call(fake::Call::GetSystemTimeAsFileTime, [] { fake::state().file_time += 10; });
    Expansion e = expand(u"{TIME_US}-{TIME}");
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(fake::narrow(e.text), "000000-116444736000000010");
    EXPECT_EQ(fake::calls_made(fake::Call::GetSystemTimeAsFileTime), 2);
}

// PATH_CHARS includes the terminator. Behind the 8 units of "C:\Work\", a relative path of
// PATH_CHARS - 9 units gives PATH_CHARS - 1, the longest that fits. One unit more aborts, although
// the relative path alone is still shorter than PATH_CHARS.
TEST(MakeFullPath, AbsoluteFormWithinPathChars) {
    struct Row {
        const char* what;
        std::u16string path;
        bool aborts;
        std::u16string full;
    };
    // The fake's current directory is C:\Work (7 units and a backslash).
    const Row rows[] = {
        {"relative", u"rel\\dir", false, u"C:\\Work\\rel\\dir"},
        {"absolute", u"D:\\a\\b", false, u"D:\\a\\b"},
        {"longest that fits", std::u16string(PATH_CHARS - 1 - 8, u'r'), false,
         u"C:\\Work\\" + std::u16string(PATH_CHARS - 1 - 8, u'r')},
        {"one unit too long", std::u16string(PATH_CHARS - 8, u'r'), true, u""},
        {"no full path at all", u"", true, u""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fake::reset();
        std::u16string path = r.path;
        fake::Outcome o = fake::run([&] {
            // Runs to i == size so that the terminator is copied as well. make_full_path takes no
            // argument: it reads target_directory and replaces it with the full form, so the path
            // has to be in place before the call.
            for (std::size_t i = 0; i <= path.size(); ++i) target_directory[i] = path.c_str()[i];
            make_full_path();
            // The run's result is just a number, so the path leaves through the fake's captured
            // output.
            fake::state().out = fake::narrow(target_directory);
            return 0;
        });
        if (r.aborts) {
            EXPECT_EQ(o.end, fake::Outcome::Aborted) << fake::describe(o);
        } else {
            ASSERT_TRUE(o.ended_by(fake::Outcome::Returned, 0)) << fake::describe(o);
            EXPECT_EQ(fake::state().out, fake::narrow(r.full));
        }
    }
}

// Callers cannot tell these cases apart: an unset variable, an empty one and one that needs more
// than ENV_VALUE_CHARS units with its terminator are all reported as null. The narrow-named and
// the wide-named function must agree.
TEST(Environment, ValuesAbsentEmptyOrTooLongAreNone) {
    struct Row {
        const char* what;
        Scene scene;
        bool present;
    };
    const Row rows[] = {
        {"unset", [] {}, false},
        {"empty", env(u"SATCHEL_V", u""), false},
        {"one unit", env(u"SATCHEL_V", u"x"), true},
        {"longest that fits", env(u"SATCHEL_V", std::u16string(ENV_VALUE_CHARS - 1, u'v')), true},
        {"one unit too long", env(u"SATCHEL_V", std::u16string(ENV_VALUE_CHARS, u'v')), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fake::reset();
        r.scene();
        char16* narrow_named = get_env("SATCHEL_V");
        char16* wide_named = get_env_wide(u"SATCHEL_V");
        EXPECT_EQ(narrow_named != nullptr, r.present);
        EXPECT_EQ(wide_named != nullptr, r.present);
        if (r.present && narrow_named && wide_named) {
            EXPECT_EQ(std::u16string(narrow_named), *fake::get_env(u"SATCHEL_V"));
            EXPECT_EQ(std::u16string(wide_named), *fake::get_env(u"SATCHEL_V"));
        }
        // The caller owns the returned text and releases it with platform::free, one call for each
        // getter. In the rows without a value the pointer passed here is null.
        platform::free(narrow_named);
        platform::free(wide_named);
    }
}

TEST(Environment, SetAndRemove) {
    fake::reset();
    EXPECT_TRUE(set_env("SATCHEL_V", u"one"));
    ASSERT_NE(fake::get_env(u"SATCHEL_V"), nullptr);
    EXPECT_EQ(*fake::get_env(u"SATCHEL_V"), u"one");
    // A null value removes the variable, which is different from storing an empty one.
    EXPECT_TRUE(set_env("SATCHEL_V", nullptr));
    EXPECT_EQ(fake::get_env(u"SATCHEL_V"), nullptr);
    // Calls were made already since the reset, so the failure is armed for the next number. A
    // refused write is reported by returning false, unlike a bad name, which aborts.
    fake::fail(fake::Call::SetEnvironmentVariableW,
               fake::calls_made(fake::Call::SetEnvironmentVariableW) + 1,
               platform::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(set_env("SATCHEL_V", u"two"));
}

// The limit is a buffer of 40 units, terminator included. In the last row two bytes form one
// character in UTF-8, so the name would not widen to as many units as it has bytes, and it is
// refused like a name that is too long. Both directions are tried because getting and setting have
// to apply the same rule.
TEST(Environment, NamesUpTo39CharactersThatWidenOneToOne) {
    struct Row {
        const char* what;
        std::string name;
        bool aborts;
    };
    const Row rows[] = {
        {"39 characters", std::string(39, 'N'), false},
        {"40 characters", std::string(40, 'N'), true},
        {"a byte that is no character alone", "NAME\xc3\xa9", true},
    };
    for (const Row& r : rows) {
        for (bool setting : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (setting ? ", set_env" : ", get_env"));
            fake::reset();
            std::u16string wide(r.name.begin(), r.name.end());
            // Stored before the call under the widened name. It is the value get_env should find,
            // and for set_env it is the old value that shows whether anything was written.
            fake::set_env(wide, u"found");
            std::string name = r.name;
            fake::Outcome o = fake::run([&] {
                if (setting) {
                    set_env(name.c_str(), u"stored");
                } else {
                    char16* v = get_env(name.c_str());
                    fake::state().out = v ? fake::narrow(v) : "none";
                }
                return 0;
            });
            if (r.aborts) {
                EXPECT_EQ(o.end, fake::Outcome::Aborted) << fake::describe(o);
                // The old value is still there, so an unusable name ends the process before the
                // environment is touched.
                EXPECT_EQ(fake::narrow(*fake::get_env(wide)), "found");
            } else {
                ASSERT_TRUE(o.ended_by(fake::Outcome::Returned, 0)) << fake::describe(o);
                if (setting)
                    EXPECT_EQ(fake::narrow(*fake::get_env(wide)), "stored");
                else
                    EXPECT_EQ(fake::state().out, "found");
            }
        }
    }
}

TEST(Environment, WidenKeepsTheTextWithinItsBuffer) {
    fake::reset();
    // One unit more than the capacity passed to widen; the last is a guard that must keep its
    // mark.
    char16 out[5 + 1];
    out[5] = u'#';
    widen(out, 5, "4242");
    EXPECT_EQ(fake::narrow(out), "4242");
    EXPECT_EQ(out[5], u'#');
    fake::Outcome o = fake::run([&] {
        // The capacity counts the terminator: "4242" takes all 5 units, while "42424" would need
        // 6. The text is not cut to fit, the process ends.
        widen(out, 5, "42424");
        return 0;
    });
    EXPECT_EQ(o.end, fake::Outcome::Aborted) << fake::describe(o);
}

}  // namespace

/*
 * Follows a language setting on its way to a translated text: the forms of a language name, the
 * candidates from environment or system, the plural rules, and lookups in catalogues that msgfmt
 * compiles while the tests run. The chosen language is shared by the whole process, so tests that
 * load catalogues put it back to none afterwards. The tests need msgfmt on the command path, and
 * the last one also needs the client's French catalogue to be built.
 */
#include "client/platform/i18n.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/platform/mo_catalogue.h"
#include "client/platform/platform.h"
#include "client/platform/system_language.h"
#include "client/platform/test_util.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using i18n_detail::CatalogueError;
using i18n_detail::MoCatalogue;
using i18n_detail::PluralExpression;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using Strings = std::vector<std::string>;

// The codeset is dropped first, then the territory, and the modifier last, so "fr@x" comes before
// "fr_CA.UTF-8". Three optional parts give 2 * 2 * 2 = 8 forms. The order matters because
// init_language prefers earlier forms.
TEST(LanguageFormsTest, FullFormThenShorterForms) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"fr", {"fr"}},
      {"fr_FR", {"fr_FR", "fr"}},
      {"fr_FR.UTF-8", {"fr_FR.UTF-8", "fr_FR", "fr.UTF-8", "fr"}},
      {"de_DE@euro", {"de_DE@euro", "de@euro", "de_DE", "de"}},
      {"fr_CA.UTF-8@x",
       {"fr_CA.UTF-8@x", "fr_CA@x", "fr.UTF-8@x", "fr@x", "fr_CA.UTF-8", "fr_CA", "fr.UTF-8", "fr"}},
  };
  for (const auto& [language, forms] : cases) EXPECT_EQ(expand_language(language), forms) << language;
}

// An empty LANGUAGE counts as unset and lets LC_ALL decide. LANGUAGE may hold several names split
// at colons. With nothing set the list is empty.
TEST(LanguageCandidatesTest, FirstNonEmptyVariableDecides) {
  using Env = std::map<std::string, std::optional<std::string>>;
  const std::vector<std::pair<Env, Strings>> cases = {
      {{{"LANGUAGE", "fr:de"}, {"LC_ALL", "es_ES.UTF-8"}}, {"fr", "de"}},
      {{{"LANGUAGE", ""}, {"LC_ALL", "es_ES.UTF-8"}, {"LANG", "fr"}}, {"es_ES.UTF-8"}},
      {{{"LC_MESSAGES", "de_DE"}, {"LANG", "fr"}}, {"de_DE"}},
      {{{"LANG", "C"}}, {"C"}},
      {{}, {}},
  };
  for (const auto& [values, expected] : cases) {
    // Clears all four variables before a case sets its own, so the settings of the machine running
    // the tests cannot decide the result.
    ScopedEnv env{{"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt},
                   {"LANG", std::nullopt}};
    for (const auto& [name, value] : values) env.set(name, value);
    EXPECT_EQ(env_language_candidates(), expected) << ::testing::PrintToString(values);
  }
}

TEST(LanguageCandidatesTest, SystemPreferenceByPlatform) {
  using platform::Os;
  // Makes a query with a fixed answer. The inner lambda captures by value because the parameters
  // are gone by the time it is called.
  auto answer = [](bool available, std::string name) {
    return [=] { return SystemLanguage{available, name}; };
  };
  ScopedEnv env{{"LANGUAGE", "fr:it"}};
  // The Windows case uses the first answer and puts the LANGUAGE entries before it; the Mac case
  // uses the second and ignores LANGUAGE. Linux gives nullopt, which makes init_language turn to
  // the environment.
  const SystemLanguageSource german{answer(true, "de_DE"), answer(true, "fr_CA")};
  EXPECT_EQ(system_language_candidates({Os::windows, false}, german), (Strings{"fr", "it", "de_DE"}));
  EXPECT_EQ(system_language_candidates({Os::mac, false}, german), (Strings{"fr_CA"}));
  EXPECT_EQ(system_language_candidates({Os::linux, false}, german), std::nullopt);

  const SystemLanguageSource unavailable{answer(false, ""), answer(false, "")};
  // An unavailable service gives nullopt even though LANGUAGE is set, unlike the nameless answer
  // below, which still yields the LANGUAGE entries.
  EXPECT_EQ(system_language_candidates({Os::windows, false}, unavailable), std::nullopt);
  EXPECT_EQ(system_language_candidates({Os::mac, false}, unavailable), std::nullopt);

  // A language id without a locale name gives no candidate from the system.
  const SystemLanguageSource nameless{answer(true, ""), answer(true, "")};
  EXPECT_EQ(system_language_candidates({Os::windows, false}, nameless), (Strings{"fr", "it"}));
  // With neither LANGUAGE nor a system name there is nothing to list, and the result is nullopt,
  // not an empty list.
  env.set("LANGUAGE", std::nullopt);
  EXPECT_EQ(system_language_candidates({Os::windows, false}, nameless), std::nullopt);
  // Where the system has no such service (here), the environment decides.
  EXPECT_EQ(system_language_candidates({Os::windows, false}, SystemLanguageSource::current()), std::nullopt);
}

// The numbers beside a rule are the form indexes for n = 0, 1, 2, 5, 22 and 111. In the fifth rule
// 22 gives 1, since 22%10 is 2 and 22%100 is at least 20, while 111 ends in 1 and gives 2. The
// last rule fixes that division by zero counts as 0: for n = 5 it is 1 + 0 - 0 = 1.
TEST(PluralExpressionTest, CommonRules) {
  struct Case {
    const char* expression;
    std::vector<unsigned long> for_0_1_2_5_22_111;
  };
  const std::vector<Case> cases = {
      {"n != 1", {1, 0, 1, 1, 1, 1}},
      {"(n > 1)", {0, 0, 1, 1, 1, 1}},
      {"n==1?0:1", {1, 0, 1, 1, 1, 1}},
      {"0", {0, 0, 0, 0, 0, 0}},
      {"(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2)", {2, 0, 1, 2, 1, 2}},
      {"n%10==1 && n%100!=11 ? 0 : n != 0 ? 1 : 2", {2, 0, 1, 1, 1, 1}},
      {"!(n <= 1) + n/0 - 0*2", {0, 0, 1, 1, 1, 1}},
  };
  const unsigned long inputs[] = {0, 1, 2, 5, 22, 111};
  for (const auto& c : cases) {
    auto expression = PluralExpression::parse(c.expression);
    // Stops here on a failed parse, because the loop below dereferences the result.
    ASSERT_TRUE(expression) << c.expression;
    for (size_t i = 0; i < std::size(inputs); ++i)
      EXPECT_EQ(expression->evaluate(inputs[i]), c.for_0_1_2_5_22_111[i]) << c.expression << " n=" << inputs[i];
  }
  // Covers empty input, a missing operand, a '?' without ':', an open bracket, an unknown name and
  // text left over after a complete expression.
  for (const char* bad : {"", "n +", "n ? 1", "(n", "n 1", "x", "n == 1)"})
    EXPECT_FALSE(PluralExpression::parse(bad)) << bad;
}

// A locales folder with catalogues compiled by msgfmt for the duration of a test.
class CatalogueTest : public ::testing::Test {
 protected:
  // No candidates means an empty chain, so later tests get untranslated texts again.
  void TearDown() override { init_language({}, ""); }

  // Writes a .po file with a header entry and compiles it to the path init_language looks for. A
  // failed assertion leaves just this helper, and the calling test goes on.
  void compile(const std::string& language, const std::string& entries, const std::string& plural_forms,
               const std::string& extra_flags = "") {
    const std::string folder = locales_ / language + "/LC_MESSAGES";
    fs::create_directories(folder);
    const std::string po = locales_ / language + ".po";
    // The entry with the empty msgid is the header, from which the charset and the plural rule are
    // read. The doubled backslashes put a literal \n into the .po file, as its syntax requires.
    write_file(po, "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\"Plural-Forms: " +
                       plural_forms + "\\n\"\n\n" + entries);
    const std::string command =
        "msgfmt --check " + extra_flags + " -o '" + folder + "/messages.mo' '" + po + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  TempDir locales_;
};

// Has no entry for "Never", which the fallback test relies on. The index in msgstr[0] and
// msgstr[1] is the value of the plural rule.
const char* const FRENCH = R"(msgid "Connected"
msgstr "Connecté"

msgid "%d file"
msgid_plural "%d files"
msgstr[0] "%d fichier"
msgstr[1] "%d fichiers"
)";

const char* const GERMAN = R"(msgid "Connected"
msgstr "Verbunden"

msgid "Never"
msgstr "Nie"

msgid "%d file"
msgid_plural "%d files"
msgstr[0] "%d Datei"
msgstr[1] "%d Dateien"
)";

TEST_F(CatalogueTest, SwitchesLanguageWithPluralsAndFallbacks) {
  compile("fr", FRENCH, "nplurals=2; plural=(n > 1);");
  // Compiled as big-endian, so one test covers both byte orders when the other catalogue is
  // little-endian.
  compile("de_DE", GERMAN, "nplurals=2; plural=(n != 1);", "--endianness=big");

  // "fr_FR.UTF-8" has no folder of its own and is found through its short form "fr"; "de_DE"
  // matches directly and comes second in the chain.
  init_language({"fr_FR.UTF-8", "de_DE"}, locales_.path());
  EXPECT_EQ(loaded_languages(), (Strings{"fr", "de_DE"}));
  EXPECT_EQ(_("Connected"), "Connecté");
  EXPECT_EQ(gettext("Never"), "Nie");  // missing in French: the German fall-back has it
  EXPECT_EQ(_("Not connected"), "Not connected");
  EXPECT_EQ(ngettext("%d file", "%d files", 0), "%d fichier");  // French: 0 is singular
  EXPECT_EQ(ngettext("%d file", "%d files", 2), "%d fichiers");
  // Neither catalogue knows this text, so the arguments come back by the English rule, not by the
  // French one.
  EXPECT_EQ(ngettext("%d dir", "%d dirs", 1), "%d dir");
  EXPECT_EQ(ngettext("%d dir", "%d dirs", 3), "%d dirs");

  init_language({"de_DE.UTF-8"}, locales_.path());  // big-endian catalogue
  EXPECT_EQ(_("Connected"), "Verbunden");
  // The German rule n != 1 gives 1 for 0, which selects msgstr[1]; French chose the singular for
  // the same number.
  EXPECT_EQ(ngettext("%d file", "%d files", 0), "%d Dateien");

  init_language({"C", "fr"}, locales_.path());
  EXPECT_TRUE(loaded_languages().empty());
  EXPECT_EQ(_("Connected"), "Connected");
}

TEST_F(CatalogueTest, DamagedCatalogueIsPassedOver) {
  compile("fr", FRENCH, "nplurals=2; plural=(n > 1);");
  const std::string good = read_file(locales_ / "fr/LC_MESSAGES/messages.mo");
  // Every truncation is either read or refused with a clear error, never read past its end.
  for (size_t length = 0; length < good.size(); ++length) {
    try {
      MoCatalogue::parse(good.substr(0, length), "cut");
    } catch (const CatalogueError& e) {
      // rfind with position 0 tests for a prefix: the message must begin with the name given to
      // parse.
      EXPECT_EQ(std::string(e.what()).rfind("cut: ", 0), 0u) << e.what();
    }
  }
  try {
    // Forty bytes are more than the 28-byte header of a .mo file, so the refusal comes from the
    // magic number and not from the length.
    MoCatalogue::parse(std::string(40, 'x'), "junk.mo");
    ADD_FAILURE() << "junk accepted";
  } catch (const CatalogueError& e) {
    EXPECT_STREQ(e.what(), "junk.mo: bad magic number");
  }

  fs::create_directories(locales_ / "it/LC_MESSAGES");
  // The Italian file exists but is cut in half. It must not take a place in the chain, so French
  // becomes the primary language.
  write_file(locales_ / "it/LC_MESSAGES/messages.mo", good.substr(0, good.size() / 2));
  init_language({"it", "fr"}, locales_.path());
  EXPECT_EQ(loaded_languages(), Strings{"fr"});
  EXPECT_EQ(_("Connected"), "Connecté");
}

// Writes its own .po file because compile() declares UTF-8. The byte E9 is "é" in ISO-8859-1 and
// must come back as the UTF-8 bytes C3 A9.
TEST_F(CatalogueTest, OtherCharsetIsConvertedToUtf8) {
  const std::string folder = locales_ / "fr/LC_MESSAGES";
  fs::create_directories(folder);
  write_file(locales_ / "latin1.po", "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=ISO-8859-1\\n\"\n\n"
                                     "msgid \"Connected\"\nmsgstr \"Connect\xe9\"\n");
  const std::string command = "msgfmt -o '" + folder + "/messages.mo' '" + (locales_ / "latin1.po") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  init_language({"fr"}, locales_.path());
  EXPECT_EQ(_("Connected"), "Connecté");
}

// The French catalogue of the client, as the build compiles it beside the executable.
TEST(FrenchCatalogueTest, BuiltCatalogueTranslatesClientTexts) {
  // The path starts from the folder of the test executable and goes to the bin folder next to it.
  const std::string locales = platform::get_executable_dir() + "/../bin/locales";
  ASSERT_TRUE(fs::exists(locales + "/fr/LC_MESSAGES/messages.mo")) << "build target vantrel_locales first";
  init_language({"fr_FR.UTF-8"}, locales);
  EXPECT_EQ(loaded_languages(), Strings{"fr"});
  EXPECT_EQ(_("Operation aborted by the user."), "Opération annulée par l'utilisateur.");
  EXPECT_EQ(_("yes"), "oui");
  // Status labels keep their value column at character 25.
  for (const char* label : {"Remote server:          %s", "Connectivity status:    %s", "Last successful backup: %s",
                            "Last backup date:       %s", "Last backup status:     %s", "Details:                %s",
                            "Paused until:           %s"}) {
    const std::string text = _(label);
    // An untranslated label would pass the width check as well, since the English labels also have
    // 24 characters before "%s".
    EXPECT_NE(text, label);
    const std::string before = text.substr(0, text.find("%s"));
    size_t characters = 0;
    // Counts characters, not bytes: UTF-8 continuation bytes have the top bits 10 and are left
    // out, so "é" with its two bytes counts once.
    for (unsigned char c : before) characters += (c & 0xc0) != 0x80;
    EXPECT_EQ(characters, 24u) << text;
  }
  // This test has no fixture to reset the language, so it does so itself.
  init_language({}, "");
}

}  // namespace
}  // namespace vantrel

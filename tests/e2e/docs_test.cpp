// The offline documentation against the options the real binary declares.
// The usage listings (zuvedur -h, and each command's -h after a login to
// orvane-sim) are the one source: every option listed there must have its
// entry in the manual page, with the same usage text, and in both shell
// completions; an entry there for an option the binary lacks fails as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = ZUVEDUR_SOURCE_DIR;

struct Option {
  std::string name;  // without the hyphen
  std::string kind;  // "string", "int", "uint"; empty for a boolean
  std::string help;  // the help line as listed, with its "(default ...)"
};

// The options of a usage listing: "  -name[ kind]" then "    \thelp".
std::vector<Option> listedOptions(std::string_view usage) {
  std::vector<Option> out;
  const auto all = lines(usage);
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    const std::string& line = all[i];
    if (!line.starts_with("  -") || !all[i + 1].starts_with("    \t")) continue;
    Option option;
    const std::string tag = line.substr(3);
    const auto blank = tag.find(' ');
    option.name = tag.substr(0, blank);
    if (blank != std::string::npos) option.kind = tag.substr(blank + 1);
    option.help = all[i + 1].substr(5);
    out.push_back(option);
  }
  return out;
}

std::string collapseBlanks(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out.push_back(blank ? ' ' : c);
  }
  return out;
}

std::size_t indentOf(std::string_view line) {
  const auto first = line.find_first_not_of(' ');
  return first == std::string_view::npos ? line.size() : first;
}

// The manual page rendered as plain text, one long line per paragraph.
std::vector<std::string> renderedManPage() {
  auto run = runProcess("/usr/bin/groff", {"/usr/bin/groff", "-man", "-Tascii", "-ww", "-rLL=400n",
                                           "-P-cbou", (kSource / "man/zuvedur.1").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "") << "groff warnings";
  return lines(run.out);
}

// A section of the rendered page: from the heading line (matched after its
// indentation) up to the next heading at the same or a lower indentation.
std::vector<std::string> sectionOf(const std::vector<std::string>& page, std::string_view heading,
                                   std::size_t indent) {
  std::vector<std::string> out;
  bool inside = false;
  for (const auto& line : page) {
    const bool headingLine = !line.empty() && indentOf(line) <= indent;
    if (inside && headingLine) break;
    if (inside) out.push_back(line);
    if (headingLine && indentOf(line) == indent && line.substr(indent) == heading) inside = true;
  }
  return out;
}

// The option entries of a rendered section: tag lines at the entry indentation
// that start with a hyphen and are followed by their indented paragraph, and
// the text of the whole section.
struct ManEntries {
  std::set<std::string> tags;  // "-name" or "-name kind"
  std::string text;            // blanks collapsed
};

ManEntries entriesOf(const std::vector<std::string>& section) {
  constexpr std::size_t kEntryIndent = 7;
  ManEntries entries;
  std::string all;
  for (std::size_t i = 0; i < section.size(); ++i) {
    const std::string& line = section[i];
    if (indentOf(line) == kEntryIndent && line[kEntryIndent] == '-' && i + 1 < section.size() &&
        indentOf(section[i + 1]) > kEntryIndent) {
      entries.tags.insert(line.substr(kEntryIndent));
    }
    all += line + "\n";
  }
  entries.text = collapseBlanks(all);
  return entries;
}

void expectManEntries(const std::vector<Option>& declared, const ManEntries& entries,
                      std::string_view where) {
  std::set<std::string> wanted;
  for (const auto& option : declared) {
    const std::string tag = "-" + option.name + (option.kind.empty() ? "" : " " + option.kind);
    wanted.insert(tag);
    EXPECT_NE(entries.text.find(collapseBlanks(tag + " " + option.help)), std::string::npos)
        << where << ": the manual page lacks the usage text of -" << option.name << ": "
        << option.help;
  }
  EXPECT_EQ(entries.tags, wanted) << where;
}

// The candidates of the bash completion for these words, the cursor on the
// last one.
std::set<std::string> bashCandidates(const std::vector<std::string>& words) {
  std::string script = "source \"$1\"; COMP_WORDS=(";
  for (const auto& w : words) script += "'" + w + "' ";
  script += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
            "; _zuvedur; printf '%s\\n' \"${COMPREPLY[@]}\"";
  auto run = runProcess("/bin/bash", {"/bin/bash", "-c", script, "bash",
                                      (kSource / "completion/zuvedur.bash").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  std::set<std::string> out;
  for (const auto& line : lines(run.out)) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

std::set<std::string> hyphened(const std::vector<Option>& options) {
  std::set<std::string> out;
  for (const auto& option : options) out.insert("-" + option.name);
  return out;
}

// The option declarations of one zsh function: name -> whether it takes a value.
std::map<std::string, bool> zshOptions(std::string_view function) {
  const std::string file = readFile(kSource / "completion/_zuvedur");
  const std::string opening = std::string(function) + "() {\n";
  const auto start = file.find(opening);
  EXPECT_NE(start, std::string::npos) << function;
  if (start == std::string::npos) return {};
  const auto end = file.find("\n}\n", start);
  const std::string body = file.substr(start, end - start);
  std::map<std::string, bool> out;
  static const std::regex optionPattern(R"(['\)]-([a-z0-9-]+)(=?)\[)");
  for (std::sregex_iterator it(body.begin(), body.end(), optionPattern), none; it != none; ++it) {
    out[(*it)[1]] = (*it)[2].length() > 0;
  }
  return out;
}

std::map<std::string, bool> takesValue(const std::vector<Option>& options) {
  std::map<std::string, bool> out;
  for (const auto& option : options) out[option.name] = !option.kind.empty();
  return out;
}

// The commands as "-commands" lists them.
std::vector<std::string> commandNames() {
  auto run = runZuvedur({"-commands"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> out;
  for (const auto& line : lines(run.err)) {
    if (!line.starts_with("- ")) continue;
    const auto end = line.find_first_of(" :", 2);
    out.push_back(line.substr(2, end - 2));
  }
  return out;
}

class DocsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    page_ = renderedManPage();
    global_ = listedOptions(runZuvedur({"-h"}).err);
    SimServer sim{Fleet{}};
    for (const auto& name : commandNames()) {
      auto run = runZuvedur(withLogin(sim, {name, "-h"}));
      commands_.emplace_back(name, listedOptions(run.err));
    }
  }

  static inline std::vector<std::string> page_;
  static inline std::vector<Option> global_;
  static inline std::vector<std::pair<std::string, std::vector<Option>>> commands_;
};

TEST_F(DocsTest, UsageListingsAreRead) {
  // Guards the parsing above: an empty listing would make every check pass.
  EXPECT_EQ(global_.size(), 13u);
  ASSERT_EQ(commands_.size(), 3u);
  for (const auto& [name, options] : commands_) EXPECT_FALSE(options.empty()) << name;
}

TEST_F(DocsTest, ManPageHasEveryGlobalOption) {
  expectManEntries(global_, entriesOf(sectionOf(page_, "GLOBAL OPTIONS", 0)), "GLOBAL OPTIONS");
}

TEST_F(DocsTest, ManPageHasEveryCommandWithItsOptions) {
  for (const auto& [name, options] : commands_) {
    const auto section = sectionOf(page_, name, 3);
    ASSERT_FALSE(section.empty()) << "no COMMANDS entry for " << name;
    expectManEntries(options, entriesOf(section), name);
  }
}

TEST_F(DocsTest, ManPageNamesTheVersion) {
  const std::string version = runZuvedur({"-version"}).out;
  ASSERT_FALSE(version.empty());
  const std::string wanted = "zuvedur " + version.substr(0, version.size() - 1);
  EXPECT_TRUE(std::any_of(page_.begin(), page_.end(), [&](const std::string& line) {
    return line.find(wanted) != std::string::npos;
  })) << wanted;
}

TEST_F(DocsTest, BashCompletesEveryDeclaredOption) {
  EXPECT_EQ(bashCandidates({"zuvedur", "-"}), hyphened(global_));
  std::set<std::string> names;
  for (const auto& [name, options] : commands_) {
    names.insert(name);
    EXPECT_EQ(bashCandidates({"zuvedur", "-host", "h", name, "-"}), hyphened(options)) << name;
  }
  EXPECT_EQ(bashCandidates({"zuvedur", ""}), names);
}

TEST_F(DocsTest, ZshCompletesEveryDeclaredOption) {
  EXPECT_EQ(zshOptions("_zuvedur"), takesValue(global_));
  for (const auto& [name, options] : commands_) {
    EXPECT_EQ(zshOptions("_zuvedur_" + name), takesValue(options)) << name;
  }
}

}  // namespace
}  // namespace e2e

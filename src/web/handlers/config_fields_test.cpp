// Every consumer of the configuration field list covers every field: the
// table declaration, the form binding, the API decoder and answers, the
// exports, the field checks and the form. A field added to the list is
// checked here without a line of its own.
#include "db/config_fields.h"

#include <cctype>
#include <set>
#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "components/config_form.h"
#include "db/schema.h"
#include "db/tables.h"
#include "http/testing.h"
#include "scheduler/transfer_rules.h"
#include "web/handlers/config_codec.h"
#include "web/handlers/exports.h"

namespace ferrix::web::handlers {
namespace {

using db::ConfigField;
using db::kConfigFields;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A value for the field that no default and no other field has.
struct Sample {
  std::string text;  // as posted in a form
  nlohmann::json json;
};
Sample SampleOf(const ConfigField& f) {
  const size_t i = static_cast<size_t>(&f - kConfigFields);
  if (f.number() != nullptr) return {std::to_string(1000 + i), 1000 + static_cast<int64_t>(i)};
  if (f.flag() != nullptr) return {"true", true};
  return {"v." + std::string(f.key), "v." + std::string(f.key)};
}

// The record holding the sample in this field only.
bool HoldsSample(const db::TransferConfig& c, const ConfigField& f) {
  const Sample s = SampleOf(f);
  if (auto t = f.text()) return c.*t == s.text;
  if (auto n = f.number()) return c.*n == s.json.get<int64_t>();
  return c.*f.flag() == true;
}

db::TransferConfig AllSamples() {
  db::TransferConfig c;
  for (const ConfigField& f : kConfigFields) {
    const Sample s = SampleOf(f);
    if (auto t = f.text()) c.*t = s.text;
    if (auto n = f.number()) c.*n = s.json.get<int64_t>();
    if (auto b = f.flag()) c.*b = true;
  }
  return c;
}

std::string Words(std::string_view key, bool capital_first, bool capital_rest) {
  std::string out;
  bool start = true;
  for (char ch : key) {
    if (ch == '_') {
      start = true;
      continue;
    }
    const bool capital = start && (out.empty() ? capital_first : capital_rest);
    out += capital ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
    start = false;
  }
  return out;
}

// The names of one line follow from its form key; a slip in a new line shows.
TEST(ConfigFieldsTest, NamesFollowTheFormKey) {
  std::set<std::string_view> keys, jsons, models;
  for (const ConfigField& f : kConfigFields) {
    SCOPED_TRACE(f.key);
    EXPECT_TRUE(keys.insert(f.key).second);
    EXPECT_TRUE(jsons.insert(f.json).second);
    EXPECT_TRUE(models.insert(f.model).second);
    EXPECT_EQ(f.json, Words(f.key, true, true));
    EXPECT_EQ(f.model, Words(f.key, false, true));
    std::string label(f.key.starts_with("dest_") ? "destination_" + std::string(f.key.substr(5))
                                                 : std::string(f.key));
    for (char& ch : label) ch = ch == '_' ? ' ' : ch;
    EXPECT_EQ(f.label, label);
    // Keys and models are written into the form's markup as they are.
    for (char ch : std::string(f.key) + std::string(f.model)) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_') << ch;
    }
    EXPECT_EQ(f.secret, f.part == db::FieldPart::kPassword || f.part == db::FieldPart::kSecretKey);
    if (f.secret) {
      EXPECT_NE(f.text(), nullptr);
    }
  }
}

TEST(ConfigFieldsTest, TableDeclarationHasAColumnForEveryStoredField) {
  const db::TableDef& def = db::TransferConfigsTable().def();
  const std::string ddl = db::CreateTableSql(def);
  for (const ConfigField& f : kConfigFields) {
    SCOPED_TRACE(f.key);
    const db::ColumnDef* column = nullptr;
    for (const db::ColumnDef& c : def.columns) {
      if (c.name == f.key) column = &c;
    }
    if (f.secret) {
      EXPECT_EQ(column, nullptr) << "a secret has a column";
      EXPECT_THAT(ddl, Not(HasSubstr(std::string(f.key))));
      continue;
    }
    ASSERT_NE(column, nullptr);
    EXPECT_THAT(ddl, HasSubstr("`" + std::string(f.key) + "`"));
    EXPECT_EQ(column->not_null, f.not_null);
    EXPECT_EQ(column->default_sql.empty(), std::holds_alternative<std::monostate>(f.def));
  }
}

TEST(ConfigFieldsTest, FormBindingReadsEveryKey) {
  for (const ConfigField& f : kConfigFields) {
    SCOPED_TRACE(f.key);
    http::TestRequest r;
    r.method = "POST";
    r.target = "/configs";
    r.WithForm({{std::string(f.key), SampleOf(f).text}});
    auto ctx = http::NewTestContext(std::move(r));
    db::TransferConfig c;
    ASSERT_TRUE(BindConfigForm(*ctx, c));
    EXPECT_TRUE(HoldsSample(c, f));
    // Nothing else moved.
    for (const ConfigField& other : kConfigFields) {
      if (&other != &f) {
        EXPECT_FALSE(HoldsSample(c, other)) << other.key;
      }
    }
  }
}

TEST(ConfigFieldsTest, ApiDecoderTakesEveryJsonKey) {
  nlohmann::json all = nlohmann::json::object();
  for (const ConfigField& f : kConfigFields) {
    SCOPED_TRACE(f.json);
    const nlohmann::json one = {{std::string(f.json), SampleOf(f).json}};
    all.update(one);
    db::TransferConfig c;
    ASSERT_TRUE(DecodeConfig(one.dump(), c));
    EXPECT_TRUE(HoldsSample(c, f));
  }
  db::TransferConfig c;
  ASSERT_TRUE(DecodeConfig(all.dump(), c));
  for (const ConfigField& f : kConfigFields) EXPECT_TRUE(HoldsSample(c, f)) << f.json;
}

// The exports and the API's answers carry every field under its JSON name,
// secrets always empty.
TEST(ConfigFieldsTest, ExportsAndAnswersWriteEveryFieldButNoSecret) {
  const db::TransferConfig c = AllSamples();
  const nlohmann::ordered_json exported = ConfigJson(c);
  const nlohmann::ordered_json answered = ConfigAnswerJson(c);
  const std::string document = ConfigsDocument({c});
  for (const ConfigField& f : kConfigFields) {
    SCOPED_TRACE(f.json);
    for (const auto* j : {&exported, &answered}) {
      ASSERT_TRUE(j->contains(f.json));
      if (f.secret) {
        EXPECT_EQ(j->at(f.json), "");
      } else {
        EXPECT_EQ(j->at(f.json), SampleOf(f).json);
      }
    }
    if (f.secret) {
      EXPECT_THAT(document, Not(HasSubstr(SampleOf(f).text)));
    }
  }
}

TEST(ConfigFieldsTest, FieldChecksNameEveryTextField) {
  for (const ConfigField& f : kConfigFields) {
    if (f.text() == nullptr) continue;
    SCOPED_TRACE(f.key);
    db::TransferConfig c;
    c.*f.text() = "a\nb";
    auto st = scheduler::CheckFieldValues(c);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message,
                StartsWith(std::string(f.label) + " must not contain control characters"));
  }
}

// The text of one kind's block on one side of the form.
std::string BlockOf(const std::string& page, const ConfigField& type, std::string_view kind) {
  const std::string open =
      "<template x-if=\"" + std::string(type.model) + " === '" + std::string(kind) + "'\">";
  const size_t start = page.find(open);
  if (start == std::string::npos) return "";
  return page.substr(start, page.find("</template>", start) - start);
}

// Each side's input stands in the block of every kind the list shows it for
// and in no other; the others stand outside the blocks (or nowhere).
TEST(ConfigFieldsTest, FormRendersEveryInputForItsKinds) {
  for (std::string_view kind : db::kStorageKinds) {
    SCOPED_TRACE(kind);
    components::ConfigFormData data;
    data.IsNew = false;
    data.Config = AllSamples();
    data.Config->SourceType = data.Config->DestinationType = std::string(kind);
    components::Html h;
    components::ConfigForm(h, data);
    const std::string page = h.str();
    std::string outside = page;
    for (std::string_view k : db::kStorageKinds) {
      for (auto side : {db::FieldSide::kSource, db::FieldSide::kDest}) {
        const std::string block = BlockOf(page, db::SideField(side, db::FieldPart::kType), k);
        if (!block.empty()) outside.erase(outside.find(block), block.size());
      }
    }
    for (const ConfigField& f : kConfigFields) {
      SCOPED_TRACE(f.key);
      const std::string input = "name=\"" + std::string(f.key) + "\"";
      EXPECT_THAT(page, HasSubstr(std::string(f.model) + ": ")) << "not in the data object";
      if (f.side == db::FieldSide::kNone || f.kinds == db::kAnyKind) {
        EXPECT_THAT(outside, HasSubstr(input));
        continue;
      }
      EXPECT_THAT(outside, Not(HasSubstr(input)));
      const std::string block = BlockOf(page, db::SideField(f.side, db::FieldPart::kType), kind);
      EXPECT_EQ(block.find(input) != std::string::npos, (f.kinds & db::KindBitOf(kind)) != 0);
      if (f.secret && block.find(input) != std::string::npos) {
        EXPECT_THAT(block, HasSubstr("type=\"password\" id=\"" + std::string(f.key) + "\""));
      }
    }
  }
}

}  // namespace
}  // namespace ferrix::web::handlers

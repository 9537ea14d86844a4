// XML dictionaries read as values: built in one pass, never key by key through libplist
// (whose insertion searches every key before it, n² for n keys), and read exactly as
// libplist would read them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/PropertyList.h"

namespace {

std::atomic<uint64_t> dictionaryInsertions{0};

}  // namespace

// Counts libplist's dictionary insertions, its own included (its XML reader calls this
// through its exported symbol), and forwards them to the library.
extern "C" void plist_dict_set_item(plist_t node, const char* key, plist_t item) {
  using Insert = void (*)(plist_t, const char*, plist_t);
  static const auto library = reinterpret_cast<Insert>(::dlsym(RTLD_NEXT, "plist_dict_set_item"));
  ++dictionaryInsertions;
  library(node, key, item);
}

namespace kavrell {
namespace {

PlistData bytesOf(const std::string& text) { return PlistData(text.begin(), text.end()); }

std::string xmlList(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>";
}

std::string dictionaryOfKeys(int count) {
  std::string body = "<dict>";
  for (int k = 0; k < count; ++k) body += "<key>k" + std::to_string(k) + "</key><integer>" + std::to_string(k) + "</integer>";
  return xmlList(body + "</dict>");
}

TEST(PropertyListXmlDictionaryTest, ManyKeysAreReadWithoutLibplistInsertingAny) {
  const PlistData list = bytesOf(dictionaryOfKeys(20000));
  // The hook sees libplist's own reading of a dictionary (else this test proves nothing).
  dictionaryInsertions = 0;
  plistnode::Owner tree(plistnode::parse(list));
  ASSERT_EQ(dictionaryInsertions.load(), 20000u);

  dictionaryInsertions = 0;
  const PlistValue value = propertyListFromData(list);
  EXPECT_EQ(dictionaryInsertions.load(), 0u);
  ASSERT_TRUE(value.dictionary());
  EXPECT_EQ(value.dictionary()->size(), 20000u);
  EXPECT_EQ(value["k19999"], PlistValue(19999));
}

TEST(PropertyListXmlDictionaryTest, DictionariesReadAsLibplistReadsThem) {
  struct Case {
    const char* body;
    PlistValue expected;
  };
  const Case cases[] = {
      {"<dict/>", PlistDictionary{}},
      {"<dict></dict>", PlistDictionary{}},
      {"<dict><key>a</key><dict/><key>b</key><array><dict><key>c</key><true/></dict><array/></array></dict>",
       PlistDictionary{{"a", PlistDictionary{}},
                       {"b", PlistArray{PlistDictionary{{"c", true}}, PlistArray{}}}}},
      // A key given twice keeps its last value.
      {"<dict><key>a</key><integer>1</integer><key>a</key><integer>2</integer></dict>", PlistDictionary{{"a", 2}}},
      // Keys are decoded as texts are; markup inside comments and character data is text.
      {"<dict><key>a&amp;b&lt;</key><string><![CDATA[<dict><key>x</key>]]></string>"
       "<!-- <dict><key>y</key> --><key></key><string>empty</string></dict>",
       PlistDictionary{{"a&b<", "<dict><key>x</key>"}, {"", "empty"}}},
      {"<array><string>key</string><dict><key>dict</key><string>array</string></dict></array>",
       PlistArray{"key", PlistDictionary{{"dict", "array"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const PlistData list = bytesOf(xmlList(c.body));
    EXPECT_EQ(propertyListFromData(list), c.expected);
    // The keyed archiver's reading (libplist's own dictionaries) agrees.
    plistnode::Owner tree(plistnode::parse(list));
    EXPECT_EQ(plistnode::toValue(tree.node), c.expected);
  }
}

TEST(PropertyListXmlDictionaryTest, MisplacedKeysAreRefusedAsMalformed) {
  for (const char* body : {"<dict><key>a</key></dict>", "<dict><string>a</string><string>b</string></dict>",
                           "<dict><key>a</key><key>b</key><true/></dict>", "<array><key>a</key></array>",
                           "<dict><key>a</key><true/><false/></dict>", "<dict><key>a</key>",
                           "<dict><key/><true/></dict>"}) {
    SCOPED_TRACE(body);
    try {
      propertyListFromData(bytesOf(xmlList(body)));
      ADD_FAILURE() << "read";
    } catch (const PlistError& e) {
      EXPECT_EQ(e.name(), "Data");
    }
  }
}

}  // namespace
}  // namespace kavrell

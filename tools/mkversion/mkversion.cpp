// Builds the binary VS_VERSIONINFO block of a version resource description
// (the VERSIONINFO statement of a resource script, as the Windows resource
// compiler reads it) and writes it as a C++ source that places the block in the
// ".scn_version" section of the shared object, where GetFileVersionInfoA of
// libscnplatform.so finds it.
//
//   mkversion INPUT.rc OUTPUT.cpp
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Token {
  enum Kind { Word, Number, String, Comma, End } kind;
  std::string text;
  uint32_t number = 0;
};

class Lexer {
 public:
  explicit Lexer(std::string source) : s_(std::move(source)) {}

  Token Next() {
    for (;;) {
      while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (s_.compare(i_, 2, "//") == 0) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      break;
    }
    if (i_ >= s_.size()) return {Token::End, ""};
    const char c = s_[i_];
    if (c == ',') {
      ++i_;
      return {Token::Comma, ","};
    }
    if (c == '{' || c == '}') {
      ++i_;
      return {Token::Word, c == '{' ? "BEGIN" : "END"};
    }
    if (c == '"') {
      std::string text;
      for (++i_; i_ < s_.size() && s_[i_] != '"'; ++i_) {
        if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
        text += s_[i_];
      }
      ++i_;
      return {Token::String, text};
    }
    const size_t start = i_;
    while (i_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[i_])) && s_[i_] != ',' &&
           s_[i_] != '"')
      ++i_;
    std::string word = s_.substr(start, i_ - start);
    if (std::isdigit(static_cast<unsigned char>(word[0]))) {
      Token t{Token::Number, word};
      t.number = static_cast<uint32_t>(std::stoul(word, nullptr, 0));
      return t;
    }
    return {Token::Word, word};
  }

 private:
  std::string s_;
  size_t i_ = 0;
};

// A node of the version block: a key, a binary or text value, children.
struct Node {
  std::string key;
  bool text = false;
  std::vector<uint8_t> value;  // binary value, or UTF-16 text with its zero
  uint16_t valueLength = 0;    // bytes for binary, characters for text
  std::vector<Node> children;
};

void Put16(std::vector<uint8_t> &out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t> &out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void Align(std::vector<uint8_t> &out) {
  while (out.size() % 4 != 0) out.push_back(0);
}
std::vector<uint8_t> Wide(const std::string &s) {
  std::vector<uint8_t> out;
  for (unsigned char c : s) Put16(out, c);
  Put16(out, 0);
  return out;
}

std::vector<uint8_t> Serialize(const Node &node) {
  std::vector<uint8_t> out;
  Put16(out, 0);  // length, patched below
  Put16(out, node.valueLength);
  Put16(out, node.text ? 1 : 0);
  const auto key = Wide(node.key);
  out.insert(out.end(), key.begin(), key.end());
  Align(out);
  out.insert(out.end(), node.value.begin(), node.value.end());
  for (const Node &child : node.children) {
    Align(out);
    const auto bytes = Serialize(child);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out[0] = static_cast<uint8_t>(out.size());
  out[1] = static_cast<uint8_t>(out.size() >> 8);
  return out;
}

[[noreturn]] void Fail(const std::string &why) {
  std::cerr << "mkversion: " << why << "\n";
  std::exit(1);
}

// Reads the statements between BEGIN and END into children of parent.
void ParseBlock(Lexer &lexer, Node &parent) {
  Token t = lexer.Next();
  if (t.text != "BEGIN") Fail("BEGIN expected");
  for (t = lexer.Next(); t.kind != Token::End && t.text != "END"; t = lexer.Next()) {
    Token name = lexer.Next();
    if (name.kind != Token::String) Fail("name expected after " + t.text);
    Node child;
    child.key = name.text;
    if (t.text == "BLOCK") {
      ParseBlock(lexer, child);
      child.text = true;
    } else if (t.text == "VALUE") {
      if (lexer.Next().kind != Token::Comma) Fail("comma expected");
      std::vector<Token> values;
      for (;;) {
        Token v = lexer.Next();
        values.push_back(v);
        // VALUE statements end where the next statement begins; peek by copy.
        Lexer ahead = lexer;
        if (ahead.Next().kind != Token::Comma) break;
        lexer.Next();
      }
      if (values.size() == 1 && values[0].kind == Token::String) {
        child.text = true;
        child.value = Wide(values[0].text);
        child.valueLength = static_cast<uint16_t>(values[0].text.size() + 1);
      } else {
        for (const Token &v : values) Put16(child.value, v.number);
        child.valueLength = static_cast<uint16_t>(child.value.size());
      }
    } else {
      Fail("BLOCK or VALUE expected, not " + t.text);
    }
    parent.children.push_back(std::move(child));
  }
}

std::vector<uint8_t> Build(const std::string &source) {
  Lexer lexer(source);
  uint32_t fileVersion[4] = {}, productVersion[4] = {};
  uint32_t fileFlagsMask = 0x3F, fileFlags = 0, fileOs = 0x40004, fileType = 2, fileSubtype = 0;
  Token t = lexer.Next();
  if (t.kind != Token::Number) Fail("resource id expected");
  if (lexer.Next().text != "VERSIONINFO") Fail("VERSIONINFO expected");
  Node root;
  root.key = "VS_VERSION_INFO";
  for (;;) {
    Lexer ahead = lexer;
    Token word = ahead.Next();
    if (word.text == "BEGIN") break;
    lexer.Next();
    auto readList = [&](uint32_t (&v)[4]) {
      for (int i = 0; i < 4; ++i) {
        if (i > 0 && lexer.Next().kind != Token::Comma) Fail("comma expected in version");
        v[i] = lexer.Next().number;
      }
    };
    if (word.text == "FILEVERSION") readList(fileVersion);
    else if (word.text == "PRODUCTVERSION") readList(productVersion);
    else if (word.text == "FILEFLAGSMASK") fileFlagsMask = lexer.Next().number;
    else if (word.text == "FILEFLAGS") fileFlags = lexer.Next().number;
    else if (word.text == "FILEOS") fileOs = lexer.Next().number;
    else if (word.text == "FILETYPE") fileType = lexer.Next().number;
    else if (word.text == "FILESUBTYPE") fileSubtype = lexer.Next().number;
    else Fail("unknown statement " + word.text);
  }
  std::vector<uint8_t> fixed;  // VS_FIXEDFILEINFO
  Put32(fixed, 0xFEEF04BD);
  Put32(fixed, 0x00010000);
  Put32(fixed, fileVersion[0] << 16 | fileVersion[1]);
  Put32(fixed, fileVersion[2] << 16 | fileVersion[3]);
  Put32(fixed, productVersion[0] << 16 | productVersion[1]);
  Put32(fixed, productVersion[2] << 16 | productVersion[3]);
  Put32(fixed, fileFlagsMask);
  Put32(fixed, fileFlags);
  Put32(fixed, fileOs);
  Put32(fixed, fileType);
  Put32(fixed, fileSubtype);
  Put32(fixed, 0);
  Put32(fixed, 0);
  root.value = fixed;
  root.valueLength = static_cast<uint16_t>(fixed.size());
  ParseBlock(lexer, root);
  return Serialize(root);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) Fail("usage: mkversion INPUT.rc OUTPUT.cpp");
  std::ifstream in(argv[1]);
  if (!in) Fail(std::string("cannot read ") + argv[1]);
  std::stringstream source;
  source << in.rdbuf();
  const auto block = Build(source.str());
  std::ofstream out(argv[2]);
  out << "// Generated by mkversion from " << argv[1] << "; do not edit.\n"
      << "__attribute__((section(\".scn_version\"), used, aligned(4)))\n"
      << "extern const unsigned char scnVersionResource[" << block.size() << "] = {";
  for (size_t i = 0; i < block.size(); ++i)
    out << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(block[i]) << ",";
  out << "\n};\n";
  return out ? 0 : 1;
}

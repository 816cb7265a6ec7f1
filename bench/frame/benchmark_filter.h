// The benchmarks' filter matched in bounded time and depth: a POSIX extended regular expression
// (the syntax the benchmark library reads) compiled to a state machine and run over each name
// without backtracking, so that no pattern hangs or overflows the stack. A pattern longer than
// kLongestFilter bytes, nested deeper than kDeepestFilterNesting groups, or whose repeats would
// make more than kMostFilterStates states is refused with the reason.
#pragma once

#include <bitset>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vlxbench {

inline constexpr size_t kLongestFilter = 1000;
inline constexpr int kDeepestFilterNesting = 32;
inline constexpr size_t kMostFilterStates = 100000;
inline constexpr int kMostFilterRepeat = 255;  // the largest count of a {m,n} repeat

// Compiles the pattern once, in the constructor, into a vector of states (Thompson's construction)
// and answers matches() by following every live state side by side, so each name costs at most
// states × (length + 1) steps. Parsing builds a tree of Node, emit() turns it into State, and any
// refusal is a Refused thrown and kept as error().
class CBenchmarkFilter {
 public:
  // Compiles `pattern`; error() is empty when it is a regular expression this matcher takes.
  explicit CBenchmarkFilter(const std::string& pattern) : m_text(pattern) {
    if (pattern.size() > kLongestFilter) {
      m_error = "longer than " + std::to_string(kLongestFilter) + " bytes";
      return;
    }
    // The match state is added first, at index 0, so that emit() has an end for the tree's last
    // state to lead to.
    const int matched = addState(State(kMatch));
    try {
      std::unique_ptr<Node> tree = alternation(0);
      // alternation() returns only at the end of the pattern or at a ')' that no group opened, so
      // anything left here is refused.
      if (m_at < m_text.size()) fail(m_text[m_at] == ')' ? "a ')' without its '('" : "a misplaced character");
      m_start = emit(*tree, matched);
    } catch (const Refused& r) {
      m_error = r.reason;
    }
  }

  // Why the pattern is refused; empty when it is taken.
  const std::string& error() const { return m_error; }

  // Whether the pattern matches somewhere in `name` (as a search does); false when refused.
  bool matches(const std::string& name) const {
    if (!m_error.empty()) return false;
    // For each state, the position it was last added at; size_t(-1) is no position, so every state
    // starts unseen.
    std::vector<size_t> seen(m_states.size(), size_t(-1));
    std::vector<int> now, next, stack;
    // The loop runs to name.size() inclusive so that a match of the empty string, or a '$', can be
    // found at the end.
    for (size_t pos = 0; pos <= name.size(); ++pos) {
      // Every position is a start, as the pattern is searched for.
      if (follow(m_start, pos, name.size(), seen, now, stack)) return true;
      if (pos == name.size()) break;
      next.clear();
      const unsigned char c = static_cast<unsigned char>(name[pos]);
      // Only kSet states are in `now`; each whose set holds the byte moves on to pos + 1. For "ab"
      // over "xab": at 1 the 'a' state takes 'a', at 2 the 'b' state takes 'b' and reaches the
      // match.
      for (const int s : now)
        if (m_states[size_t(s)].kind == kSet && m_sets[size_t(m_states[size_t(s)].set)][c])
          if (follow(m_states[size_t(s)].out[0], pos + 1, name.size(), seen, next, stack)) return true;
      // `next` becomes the states at pos + 1, and the start's are added to it at the top of the
      // next pass.
      now.swap(next);
    }
    return false;
  }

 private:
  // kSet takes one byte in its set and goes to out[0]; kSplit goes to all its outs without a byte;
  // kLineStart and kLineEnd pass without a byte only at position 0 or at the name's end.
  enum Kind { kSet, kSplit, kLineStart, kLineEnd, kMatch };
  struct State {
    State(Kind k, std::vector<int> o = {}, int s = -1) : kind(k), out(std::move(o)), set(s) {}
    Kind kind;
    std::vector<int> out;
    int set;
  };
  enum NodeKind { kNodeSet, kNodeStart, kNodeEnd, kNodeSequence, kNodeChoice, kNodeRepeat };
  // The parse tree: parts are a sequence's or a choice's members in order, and a repeat's single
  // operand.
  struct Node {
    explicit Node(NodeKind k) : kind(k) {}
    NodeKind kind;
    int set = -1;
    int least = 0, most = 0;  // a repeat's counts; most < 0: no bound
    std::vector<std::unique_ptr<Node>> parts;
  };
  // Thrown by fail() and caught only in the constructor, which keeps its reason as error().
  struct Refused {
    std::string reason;
  };
  using Set = std::bitset<256>;

  [[noreturn]] static void fail(const std::string& reason) { throw Refused{reason}; }

  int addState(State s) {
    // The cap counts the match state and every copy a repeat makes, so nesting bounds work and
    // memory alike.
    if (m_states.size() >= kMostFilterStates)
      fail("its repeats make more than " + std::to_string(kMostFilterStates) + " states");
    m_states.push_back(std::move(s));
    return int(m_states.size() - 1);
  }

  bool atEnd() const { return m_at >= m_text.size(); }
  char peek() const { return m_text[m_at]; }

  std::unique_ptr<Node> alternation(int depth) {
    if (depth > kDeepestFilterNesting) fail("groups nested deeper than " + std::to_string(kDeepestFilterNesting));
    // Always a choice, even of one sequence; emit() passes a single-part choice straight on. An
    // empty alternative ("a|") is an empty sequence, which matches anywhere.
    auto choice = std::make_unique<Node>(kNodeChoice);
    choice->parts.push_back(sequence(depth));
    while (!atEnd() && peek() == '|') {
      ++m_at;
      choice->parts.push_back(sequence(depth));
    }
    return choice;
  }

  std::unique_ptr<Node> sequence(int depth) {
    auto seq = std::make_unique<Node>(kNodeSequence);
    while (!atEnd() && peek() != '|' && peek() != ')') {
      std::unique_ptr<Node> piece = atom(depth);
      if ((piece->kind == kNodeStart || piece->kind == kNodeEnd) && !atEnd() && std::strchr("*+?{", peek()))
        fail("a repeat of '^' or '$'");
      while (!atEnd() && std::strchr("*+?{", peek())) piece = repeat(std::move(piece));
      seq->parts.push_back(std::move(piece));
    }
    return seq;
  }

  std::unique_ptr<Node> single(const Set& set) {
    m_sets.push_back(set);
    auto node = std::make_unique<Node>(kNodeSet);
    node->set = int(m_sets.size() - 1);
    return node;
  }

  // Takes one character; a ')' or '|' never reaches here, as sequence() stops before them. A group
  // captures nothing and is just its inner tree.
  std::unique_ptr<Node> atom(int depth) {
    const char c = m_text[m_at++];
    Set set;
    switch (c) {
      case '(': {
        std::unique_ptr<Node> inner = alternation(depth + 1);
        if (atEnd()) fail("a '(' without its ')'");
        // alternation() stopped at a ')', so this skips it.
        ++m_at;
        return inner;
      }
      case '*':
      case '+':
      case '?':
      case '{': fail(std::string("a '") + c + "' that repeats nothing");
      case '.': set.set(); return single(set);
      case '^': return std::make_unique<Node>(kNodeStart);
      case '$': return std::make_unique<Node>(kNodeEnd);
      case '[': return single(bracket());
      case '\\':
        if (atEnd()) fail("a '\\' that ends it");
        // Only an operator is escaped; "\\d" and the like are no part of the syntax.
        if (!m_text[m_at] || !std::strchr("^$\\.*+?()[{|", m_text[m_at])) fail("a '\\' before an ordinary character");
        set.set(static_cast<unsigned char>(m_text[m_at++]));
        return single(set);
      default: set.set(static_cast<unsigned char>(c)); return single(set);
    }
  }

  int count() {
    if (atEnd() || !std::isdigit(static_cast<unsigned char>(peek()))) fail("a '{' without a count");
    int n = 0;
    // Checked after each digit, so n never grows past 2559: "{300}" is refused at 300.
    while (!atEnd() && std::isdigit(static_cast<unsigned char>(peek()))) {
      n = n * 10 + (peek() - '0');
      ++m_at;
      if (n > kMostFilterRepeat) fail("a count above " + std::to_string(kMostFilterRepeat));
    }
    return n;
  }

  std::unique_ptr<Node> repeat(std::unique_ptr<Node> piece) {
    auto node = std::make_unique<Node>(kNodeRepeat);
    const char c = m_text[m_at++];
    // '*' is {0,}, '+' is {1,} and '?' is {0,1}; most -1 stands for no bound.
    if (c == '*' || c == '+' || c == '?') {
      node->least = c == '+' ? 1 : 0;
      node->most = c == '?' ? 1 : -1;
    } else {
      node->least = node->most = count();
      if (!atEnd() && peek() == ',') {
        ++m_at;
        node->most = !atEnd() && peek() == '}' ? -1 : count();
      }
      if (atEnd() || peek() != '}') fail("a '{' without its '}'");
      ++m_at;
      if (node->most >= 0 && node->most < node->least) fail("a repeat whose counts are out of order");
    }
    node->parts.push_back(std::move(piece));
    return node;
  }

  static int isWord(int c) { return isalnum(c) || c == '_'; }

  // A character class of a bracket expression ("[:alpha:]").
  static bool classOf(const std::string& name, Set& set) {
    static const struct {
      const char* name;
      int (*test)(int);
    } kClasses[] = {{"alpha", isalpha}, {"digit", isdigit}, {"alnum", isalnum}, {"upper", isupper},
                    {"lower", islower}, {"space", isspace}, {"blank", isblank}, {"punct", ispunct},
                    {"print", isprint}, {"graph", isgraph}, {"cntrl", iscntrl}, {"xdigit", isxdigit},
                    {"d", isdigit},     {"s", isspace},     {"w", isWord}};
    for (const auto& k : kClasses)
      if (name == k.name) {
        // Only the bytes 0 to 127 are tested, so a class never holds a byte above 127.
        for (int c = 0; c < 128; ++c)
          if (k.test(c)) set.set(size_t(c));
        return true;
      }
    return false;
  }

  // The rest of a bracket expression after its '['.
  Set bracket() {
    Set set;
    // A '^' right after the '[' negates the set; a ']' first, after that '^' too, is a member
    // rather than the end.
    const bool negated = !atEnd() && peek() == '^';
    if (negated) ++m_at;
    bool first = true;
    while (true) {
      if (atEnd()) fail("a '[' without its ']'");
      char c = m_text[m_at];
      if (c == ']' && !first) {
        ++m_at;
        break;
      }
      first = false;
      // "[:name:]" adds a class; "[.c.]" and "[=c=]" stand for the single character c, which may
      // then start a range.
      if (c == '[' && m_at + 1 < m_text.size() && std::strchr(":.=", m_text[m_at + 1])) {
        const char kind = m_text[m_at + 1];
        const size_t close = m_text.find(std::string(1, kind) + "]", m_at + 2);
        if (close == std::string::npos) fail(std::string("a '[") + kind + "' without its '" + kind + "]'");
        const std::string name = m_text.substr(m_at + 2, close - m_at - 2);
        m_at = close + 2;
        if (kind == ':') {
          if (!classOf(name, set)) fail("an unknown class [:" + name + ":]");
          continue;
        }
        if (name.size() != 1) fail("a collating element of more than one character");
        c = name[0];
      } else {
        ++m_at;
      }
      // A '-' before the ']' is a member, as in "[a-]"; "[a-c-e]" is refused.
      if (m_at + 1 < m_text.size() && peek() == '-' && m_text[m_at + 1] != ']') {
        const char last = m_text[m_at + 1];
        m_at += 2;
        if (static_cast<unsigned char>(last) < static_cast<unsigned char>(c)) fail("a range out of order");
        for (int b = static_cast<unsigned char>(c); b <= static_cast<unsigned char>(last); ++b) set.set(size_t(b));
        if (m_at + 1 < m_text.size() && peek() == '-' && m_text[m_at + 1] != ']') fail("a range that goes on");
      } else {
        set.set(static_cast<unsigned char>(c));
      }
    }
    // The complement runs over all 256 bytes, so "[^a]" also takes bytes above 127.
    return negated ? ~set : set;
  }

  // The states of `node`, ahead of the state `next`; the first of them.
  int emit(const Node& node, int next) {
    // Built backwards: each node's states lead to `next`, and the entry is returned, so a sequence
    // emits its last part first. Each repeat emits fresh states for its operand, while the
    // operand's set is shared by index.
    switch (node.kind) {
      case kNodeSet: return addState({kSet, {next}, node.set});
      case kNodeStart: return addState({kLineStart, {next}});
      case kNodeEnd: return addState({kLineEnd, {next}});
      case kNodeSequence:
        for (size_t i = node.parts.size(); i-- > 0;) next = emit(*node.parts[i], next);
        return next;
      case kNodeChoice: {
        if (node.parts.size() == 1) return emit(*node.parts[0], next);
        std::vector<int> outs;
        for (const auto& part : node.parts) outs.push_back(emit(*part, next));
        return addState({kSplit, outs});
      }
      case kNodeRepeat: {
        const Node& part = *node.parts[0];
        int start = next;
        // An unbounded repeat is a split to the body, which leads back to it, or on to `next`. A
        // body that matches the empty string cannot loop, since follow() adds each state once per
        // position.
        if (node.most < 0) {
          const int loop = addState({kSplit, {}});
          const int body = emit(part, loop);
          m_states[size_t(loop)].out = {body, next};
          start = loop;
        } else {
          // For "a{2,4}": two optional copies, each a split to an 'a' or on to `next`, then two
          // plain 'a' states ahead of them, six states in all.
          for (int i = node.least; i < node.most; ++i) start = addState({kSplit, {emit(part, start), next}});
        }
        for (int i = 0; i < node.least; ++i) start = emit(part, start);
        return start;
      }
    }
    return next;
  }

  // Adds `state` and what it leads to without a character at `pos` to `into`; true on a match.
  bool follow(int state, size_t pos, size_t length, std::vector<size_t>& seen, std::vector<int>& into,
              std::vector<int>& stack) const {
    // A state already added at this position, and everything it leads to, is in `into` already.
    if (seen[size_t(state)] == pos) return false;
    stack.assign(1, state);
    seen[size_t(state)] = pos;
    while (!stack.empty()) {
      const int s = stack.back();
      stack.pop_back();
      const State& st = m_states[size_t(s)];
      std::vector<int> ahead;
      switch (st.kind) {
        case kMatch: return true;
        case kSet: into.push_back(s); continue;
        case kSplit: ahead = st.out; break;
        case kLineStart:
          if (pos == 0) ahead = st.out;
          break;
        case kLineEnd:
          if (pos == length) ahead = st.out;
          break;
      }
      // Pushed in reverse so the first out is taken first; each is marked when pushed, so none is
      // pushed twice.
      for (auto it = ahead.rbegin(); it != ahead.rend(); ++it)
        if (seen[size_t(*it)] != pos) {
          seen[size_t(*it)] = pos;
          stack.push_back(*it);
        }
    }
    return false;
  }

  std::string m_text;
  // The parse cursor into m_text; used only while compiling.
  size_t m_at = 0;
  std::string m_error;
  // Index 0 is the match state; a kSet state's set indexes m_sets.
  std::vector<State> m_states;
  std::vector<Set> m_sets;
  int m_start = 0;
};

}  // namespace vlxbench

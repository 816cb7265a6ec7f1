// Graph: node instances, connections and pull evaluation.
#include <algorithm>
#include <unordered_map>

#include "internal.h"

namespace XSI {
namespace Host {
namespace {

// One common name is enough, so a port with an empty list never shares.
bool ShareCustomType(const PortDesc& a, const PortDesc& b) {
  for (const std::string& t : a.customTypes)
    if (std::find(b.customTypes.begin(), b.customTypes.end(), t) != b.customTypes.end())
      return true;
  return false;
}

// Appends the elements of `run` (all of them, or element 0 only) to `out`.
void AppendRun(uint32_t dataType, const detail::SubArray& run, bool firstOnly,
               detail::SubArray& out) {
  // With firstOnly at most one element is taken, and an empty run adds nothing.
  uint32_t n = firstOnly ? std::min<uint32_t>(run.count, 1) : run.count;
  uint32_t size = detail::ElementSize(dataType);
  for (uint32_t j = 0; j < n; ++j) {
    if (dataType == DataString)
      out.strings.push_back(run.strings[j]);
    else if (dataType == DataCustomType)
      out.customs.push_back(run.customs[j]);
    else
      out.bytes.insert(out.bytes.end(), run.bytes.begin() + size_t(j) * size,
                       run.bytes.begin() + size_t(j + 1) * size);
  }
  out.count += n;
}

// Sub-array 0 made of each producer's element 0, or its sub-array 0 when it is an array.
PortValue Gather(uint32_t dataType, const std::vector<const PortValue*>& sources) {
  PortValue v;
  v.dataType = dataType;
  v.structure = StructArray;
  v.subs.emplace_back();
  for (const PortValue* s : sources) {
    // Producers of another data type, or with no sub-arrays, are skipped silently.
    if (s->dataType != dataType || s->subs.empty()) continue;
    // A single producer adds its first element and an array producer adds its whole sub-array 0,
    // e.g. two singles plus a 3-element array give 5 elements.
    AppendRun(dataType, s->subs[0], s->structure == StructSingle, v.subs[0]);
  }
  return v;
}

}  // namespace

// One node of a pull under way: the input being fed, the connection into it pulled next,
// and what was gathered so far.
struct Graph::PullFrame {
  NodeInstance* node = nullptr;
  uint32_t port = 0;
  size_t input = 0;       // into node->Desc().inputs
  size_t connection = 0;  // into ConnectionsInto(node)
  std::vector<const PortValue*> sources;
  // Overwritten by each failing producer, so it ends as the status of the last one that failed.
  CStatus upstream = CStatus::OK;
};

Graph::Graph() = default;
Graph::~Graph() = default;

NodeInstance* Graph::AddNode(const std::string& name, const NodeDesc& desc,
                             NodeCallbacks callbacks) {
  // A duplicate name returns null and leaves the graph unchanged.
  if (Find(name)) return nullptr;
  // Nodes are owned through unique_ptr, so the raw pointers in mOrder, mByName and the connections
  // stay valid while the graph lives.
  mNodes.push_back(std::make_unique<NodeInstance>(name, desc, callbacks));
  mOrder.push_back(mNodes.back().get());
  mByName.emplace(name, mOrder.back());
  return mOrder.back();
}

NodeInstance* Graph::Find(const std::string& name) const {
  auto it = mByName.find(name);
  return it == mByName.end() ? nullptr : it->second;
}

// Indices into mConnections, in the order Connect added them; an unconnected node gets a shared
// empty list.
const std::vector<size_t>& Graph::ConnectionsInto(const NodeInstance* node) const {
  static const std::vector<size_t> none;
  auto it = mInto.find(node);
  return it == mInto.end() ? none : it->second;
}

const std::vector<size_t>& Graph::ConnectionsFrom(const NodeInstance* node) const {
  static const std::vector<size_t> none;
  auto it = mFrom.find(node);
  return it == mFrom.end() ? none : it->second;
}

CStatus Graph::Connect(NodeInstance& src, uint32_t srcPort, NodeInstance& dst, uint32_t dstPort,
                       std::string* reason) {
  auto fail = [&](const std::string& why) {
    if (reason) *reason = why;
    return CStatus(CStatus::Fail);
  };
  const PortDesc* out = src.Desc().FindPort(srcPort);
  const PortDesc* in = dst.Desc().FindPort(dstPort);
  if (!out || !out->isOutput)
    return fail("port " + std::to_string(srcPort) + " is not an output of " + src.Desc().name);
  if (!in || in->isOutput)
    return fail("port " + std::to_string(dstPort) + " is not an input of " + dst.Desc().name);
  if (out->dataType != in->dataType)
    return fail("data types differ (output " + std::to_string(out->dataType) + ", input " +
                std::to_string(in->dataType) + ")");
  if (in->dataType == DataCustomType && !ShareCustomType(*out, *in))
    return fail("the ports share no custom type");
  // A single output may feed an array input, which SetConnectedInput wraps, but not the other way
  // round.
  if (in->structure == StructSingle && out->structure == StructArray)
    return fail("an array output cannot feed a single-value input");
  // A geometry input takes one connection whatever its structure; other array inputs take many,
  // gathered in connection order.
  bool single = in->structure == StructSingle || in->dataType == DataGeometry;
  for (size_t k : ConnectionsInto(&dst))
    if (single && mConnections[k].dstPort == dstPort)
      return fail("the input takes one connection and already has one");
  // Both maps store the index of the new entry rather than a pointer to it.
  mConnections.push_back({&src, srcPort, &dst, dstPort});
  mInto[&dst].push_back(mConnections.size() - 1);
  mFrom[&src].push_back(mConnections.size() - 1);
  return CStatus::OK;
}

// Returns the node names around the first cycle found, with the first name repeated at the end,
// e.g. a→b→c→a gives a, b, c, a; the list is empty when there is no cycle.
std::vector<std::string> Graph::FindCycle() const {
  // Depth-first search over the connections, on a stack of (node, next connection out of
  // it); a node met again on the stack closes a cycle.
  enum Mark { White, Grey, Black };
  std::unordered_map<const NodeInstance*, Mark> mark;
  std::vector<std::pair<const NodeInstance*, size_t>> stack;
  std::vector<std::string> cycle;
  for (const NodeInstance* root : mOrder) {
    // operator[] inserts unseen nodes as White.
    if (mark[root] != White) continue;
    mark[root] = Grey;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      const NodeInstance* n = stack.back().first;
      const std::vector<size_t>& out = ConnectionsFrom(n);
      if (stack.back().second == out.size()) {
        mark[n] = Black;
        stack.pop_back();
        continue;
      }
      // The cursor advances before any push, so a frame resumes at its next outgoing connection.
      const NodeInstance* next = mConnections[out[stack.back().second++]].dst;
      if (mark[next] == Grey) {
        auto it = std::find_if(stack.begin(), stack.end(),
                               [&](const auto& entry) { return entry.first == next; });
        for (; it != stack.end(); ++it) cycle.push_back(it->first->Name());
        cycle.push_back(next->Name());
        return cycle;
      }
      // Black nodes are fully explored and are not walked again.
      if (mark[next] == White) {
        mark[next] = Grey;
        stack.push_back({next, 0});
      }
    }
  }
  return cycle;
}

// Every node is initialised even after a failure, and the first failing status is returned.
CStatus Graph::InitAll() {
  CStatus result = CStatus::OK;
  for (NodeInstance* n : mOrder) {
    CStatus s = n->Init();
    if (!s.Succeeded() && result.Succeeded()) result = s;
  }
  return result;
}

CStatus Graph::TermAll() {
  CStatus result = CStatus::OK;
  // Terminates in the reverse of the order the nodes were added.
  for (auto it = mOrder.rbegin(); it != mOrder.rend(); ++it) {
    CStatus s = (*it)->Term();
    if (!s.Succeeded() && result.Succeeded()) result = s;
  }
  return result;
}

void Graph::SetTime(const CTime& time) {
  for (NodeInstance* n : mOrder) n->SetTime(time);
  // Clears the memoised results so that the next pulls evaluate again at the new time.
  BeginFrame();
}

void Graph::BeginFrame() { mDone.clear(); }

void Graph::SetConnectedInput(NodeInstance& node, const PortDesc& in,
                              const std::vector<const PortValue*>& sources) {
  // With no sources the input keeps whatever was set before.
  if (sources.empty()) return;
  PortValue value;
  if (sources.size() > 1) {
    value = Gather(in.dataType, sources);
  } else {
    value = *sources[0];
    // A value of data type 0 is left as it is, so SetInput clears the input.
    if (in.structure == StructArray && value.structure == StructSingle && value.dataType != 0) {
      value.structure = StructArray;  // a single value becomes an array of its elements
      value.subs.resize(1);
      value.subs[0].constant = false;
    }
  }
  // A rejected value is recorded as a fault, but the pull goes on with the input unchanged.
  if (!node.SetInput(in.id, std::move(value)).Succeeded())
    detail::RecordFault("node \"" + node.Name() + "\": connected value does not fit input " +
                        in.name);
}

bool Graph::BeginPull(NodeInstance& node, uint32_t port, std::vector<PullFrame>& stack,
                      CStatus& result) {
  // Results are memoised per (node, port) until BeginFrame, and a hit pushes no frame.
  auto done = mDone.find(std::make_pair(&node, port));
  if (done != mDone.end()) {
    result = done->second;
    return false;
  }
  // The check is per node, not per port, so pulling another output of a node already on the stack
  // also counts as a cycle.
  if (mInProgress.count(&node)) {
    detail::RecordFault("node \"" + node.Name() + "\" depends on itself through its connections");
    result = CStatus::Fail;
    return false;
  }
  mInProgress.insert(&node);
  stack.emplace_back();
  stack.back().node = &node;
  stack.back().port = port;
  return true;
}

CStatus Graph::Pull(NodeInstance& root, uint32_t rootPort) {
  // Each frame feeds its node's inputs in order, each input's connections in order, pulling
  // every producer first (a new frame on the stack); then the node is evaluated and its
  // status handed to the frame below.
  std::vector<PullFrame> stack;
  CStatus result = CStatus::OK;
  // A root already evaluated this frame returns its memoised status.
  if (!BeginPull(root, rootPort, stack, result)) return result;
  bool childDone = false;  // `result` holds the status of the connection last pulled
  while (!stack.empty()) {
    // The reference is taken again on every pass because pushing a frame may reallocate the stack.
    PullFrame& f = stack.back();
    const std::vector<PortDesc>& inputs = f.node->Desc().inputs;
    const std::vector<size_t>& into = ConnectionsInto(f.node);
    if (childDone) {
      childDone = false;
      // f.connection has not advanced yet, so it still names the connection just pulled.
      const Connection& c = mConnections[into[f.connection]];
      // A failed producer's output is gathered anyway; only the status is remembered.
      if (!result.Succeeded()) f.upstream = result;
      f.sources.push_back(&c.src->GetOutput(c.srcPort));
      ++f.connection;
    }
    if (f.input < inputs.size()) {
      const PortDesc& in = inputs[f.input];
      // Connections into other ports are skipped; each input scans the node's connections from
      // index 0.
      while (f.connection < into.size() && mConnections[into[f.connection]].dstPort != in.id)
        ++f.connection;
      if (f.connection < into.size()) {
        const Connection& c = mConnections[into[f.connection]];
        if (!BeginPull(*c.src, c.srcPort, stack, result)) childDone = true;
        continue;  // the producer's frame (if any) runs first; `f` may have moved
      }
      // All connections of this input are done, so the gathered values are fed in and the cursor
      // is reset for the next input.
      SetConnectedInput(*f.node, in, f.sources);
      f.sources.clear();
      f.connection = 0;
      ++f.input;
      continue;
    }
    mInProgress.erase(f.node);
    CStatus status = f.node->Evaluate(f.port);
    if (mObserver) mObserver(*f.node, f.port, status);
    mDone[std::make_pair(f.node, f.port)] = status;
    // The node's own failure wins; otherwise an upstream failure passes down, and once the stack
    // is empty result holds the root's status.
    result = status.Succeeded() ? f.upstream : status;
    stack.pop_back();
    childDone = true;
  }
  return result;
}

}  // namespace Host
}  // namespace XSI

// Graph: node instances, connections and pull evaluation.
#include <algorithm>

#include "internal.h"

namespace XSI {
namespace Host {
namespace {

bool ShareCustomType(const PortDesc& a, const PortDesc& b) {
  for (const std::string& t : a.customTypes)
    if (std::find(b.customTypes.begin(), b.customTypes.end(), t) != b.customTypes.end())
      return true;
  return false;
}

// Appends the elements of `run` (all of them, or element 0 only) to `out`.
void AppendRun(uint32_t dataType, const detail::SubArray& run, bool firstOnly,
               detail::SubArray& out) {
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
    if (s->dataType != dataType || s->subs.empty()) continue;
    AppendRun(dataType, s->subs[0], s->structure == StructSingle, v.subs[0]);
  }
  return v;
}

}  // namespace

Graph::Graph() = default;
Graph::~Graph() = default;

NodeInstance* Graph::AddNode(const std::string& name, const NodeDesc& desc,
                             NodeCallbacks callbacks) {
  if (Find(name)) return nullptr;
  mNodes.push_back(std::make_unique<NodeInstance>(name, desc, callbacks));
  mOrder.push_back(mNodes.back().get());
  return mOrder.back();
}

NodeInstance* Graph::Find(const std::string& name) const {
  for (NodeInstance* n : mOrder)
    if (n->Name() == name) return n;
  return nullptr;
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
  if (in->structure == StructSingle && out->structure == StructArray)
    return fail("an array output cannot feed a single-value input");
  bool single = in->structure == StructSingle || in->dataType == DataGeometry;
  for (const Connection& c : mConnections)
    if (single && c.dst == &dst && c.dstPort == dstPort)
      return fail("the input takes one connection and already has one");
  mConnections.push_back({&src, srcPort, &dst, dstPort});
  return CStatus::OK;
}

std::vector<std::string> Graph::FindCycle() const {
  // Depth-first search over the connections; a node met again on the stack closes a cycle.
  enum Mark { White, Grey, Black };
  std::map<const NodeInstance*, Mark> mark;
  std::vector<const NodeInstance*> stack;
  std::vector<std::string> cycle;
  std::function<bool(const NodeInstance*)> visit = [&](const NodeInstance* n) {
    mark[n] = Grey;
    stack.push_back(n);
    for (const Connection& c : mConnections) {
      if (c.src != n) continue;
      if (mark[c.dst] == Grey) {
        auto it = std::find(stack.begin(), stack.end(), c.dst);
        for (; it != stack.end(); ++it) cycle.push_back((*it)->Name());
        cycle.push_back(c.dst->Name());
        return true;
      }
      if (mark[c.dst] == White && visit(c.dst)) return true;
    }
    stack.pop_back();
    mark[n] = Black;
    return false;
  };
  for (const NodeInstance* n : mOrder)
    if (mark[n] == White && visit(n)) break;
  return cycle;
}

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
  for (auto it = mOrder.rbegin(); it != mOrder.rend(); ++it) {
    CStatus s = (*it)->Term();
    if (!s.Succeeded() && result.Succeeded()) result = s;
  }
  return result;
}

void Graph::SetTime(const CTime& time) {
  for (NodeInstance* n : mOrder) n->SetTime(time);
  BeginFrame();
}

void Graph::BeginFrame() { mDone.clear(); }

CStatus Graph::FeedInputs(NodeInstance& node) {
  CStatus result = CStatus::OK;
  for (const PortDesc& in : node.Desc().inputs) {
    std::vector<const PortValue*> sources;
    for (const Connection& c : mConnections) {
      if (c.dst != &node || c.dstPort != in.id) continue;
      CStatus s = Pull(*c.src, c.srcPort);
      if (!s.Succeeded()) result = s;
      sources.push_back(&c.src->GetOutput(c.srcPort));
    }
    if (sources.empty()) continue;
    PortValue value;
    if (sources.size() > 1) {
      value = Gather(in.dataType, sources);
    } else {
      value = *sources[0];
      if (in.structure == StructArray && value.structure == StructSingle && value.dataType != 0) {
        value.structure = StructArray;  // a single value becomes an array of its elements
        value.subs.resize(1);
        value.subs[0].constant = false;
      }
    }
    if (!node.SetInput(in.id, std::move(value)).Succeeded())
      detail::RecordFault("node \"" + node.Name() + "\": connected value does not fit input " +
                          in.name);
  }
  return result;
}

CStatus Graph::Pull(NodeInstance& node, uint32_t port) {
  auto key = std::make_pair(&node, port);
  auto done = mDone.find(key);
  if (done != mDone.end()) return done->second;
  if (std::find(mInProgress.begin(), mInProgress.end(), &node) != mInProgress.end()) {
    detail::RecordFault("node \"" + node.Name() + "\" depends on itself through its connections");
    return CStatus::Fail;
  }

  mInProgress.push_back(&node);
  CStatus upstream = FeedInputs(node);
  mInProgress.pop_back();

  CStatus status = node.Evaluate(port);
  if (mObserver) mObserver(node, port, status);
  mDone[key] = status;
  return status.Succeeded() ? upstream : status;
}

}  // namespace Host
}  // namespace XSI

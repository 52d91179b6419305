#include "CoreGUIToolkit/Scaleform/ASClasses/ASDistributedValue.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "CoreGUIToolkit/Scaleform/ActionScriptClassDecl.h"
#include "CoreGUIToolkit/Scaleform/sf_convert.h"

using Scaleform::GFx::Value;

namespace asc {

namespace {

std::atomic<std::thread::id> s_MainThread{};

// Objects changed on other threads, waiting for the main thread.
struct PendingQueue_s {
  std::mutex m_Lock;
  std::vector<std::shared_ptr<ASDistributedValue::Link_s>> m_cLinks;
};

PendingQueue_s& GetPendingQueue() {
  static PendingQueue_s* s_pQueue = new PendingQueue_s;  // kept for the whole process
  return *s_pQueue;
}

}  // namespace

ASDistributedValue::ASDistributedValue(const String& name)
    : ActionScriptObject<DistributedValue_c>(), m_pLink(std::make_shared<Link_s>()) {
  m_pLink->m_pOwner = this;
  // Observed only now: a notice from another thread may arrive at once and needs the link.
  SetName(name);
  // No class link yet: the path is the member name alone.
  m_SignalChanged.Bind("SignalChanged", static_cast<ActionScriptObjectProxy*>(this));
  m_SignalChanged = ActionScriptClass::CreateObject("com.Utils.Signal");
}

ASDistributedValue::~ASDistributedValue() {
  // Before any member goes: a notice on another thread may still be queueing us.
  StopObserving();
  PendingQueue_s& queue = GetPendingQueue();
  std::lock_guard<std::mutex> lock(queue.m_Lock);
  m_pLink->m_pOwner = nullptr;
}

void ASDistributedValue::RegisterClass() {
  s_MainThread = std::this_thread::get_id();
  using Decl_t = ActionScriptClassDecl<ASDistributedValue>;
  Ptr_c<Decl_t> pDecl = Decl_t::Create(String("com.GameInterface.DistributedValueBase"));
  pDecl->SetConstructor<const String&>();
  pDecl->AddMethod("SetName", &DistributedValue_c::SetName);
  pDecl->AddMethod("GetName", &DistributedValue_c::GetName);
  pDecl->AddStaticFunction("AddVariable", &DistributedValue_c::AddVariable);
  pDecl->AddStaticFunction("DeleteVariable", &DistributedValue_c::DeleteVariable);
  pDecl->AddStaticFunction("DoesVariableExist", &DistributedValue_c::DoesVariableExist);
  pDecl->AddStaticFunction("GetMinMaxValues", &ASDistributedValue::GetMinMaxValues);
  pDecl->AddStaticFunction("GetDValue", &DistributedValue_c::GetDValue);
  pDecl->AddStaticFunction("SetDValue", &DistributedValue_c::SetDValue);
  pDecl->AddMethod("GetValue", &DistributedValue_c::GetValue);
  pDecl->AddMethod("SetValue", &DistributedValue_c::SetValue);
  pDecl->AddStaticFunction("SetDefaultDValue", &DistributedValue_c::SetDefaultDValue);
  pDecl->AddStaticFunction("GetDefaultDValue", &DistributedValue_c::GetDefaultDValue);
  pDecl->AddStaticFunction("GetVariableCategory", &DistributedValue_c::GetVariableCategory);
  pDecl->AddMethod("Observe", &DistributedValue_c::Observe);
  pDecl->AddMethod("Forget", &DistributedValue_c::Forget);
  pDecl->AddMethod("ObserveAll", &DistributedValue_c::ObserveAll);
  pDecl->AddMethod("ForgetAll", &DistributedValue_c::ForgetAll);
  ActionScriptClass::RegisterClass(pDecl);
}

void ASDistributedValue::OnValueChanged(const String&, int32_t, const Variant&) {
  if (std::this_thread::get_id() == s_MainThread.load()) {
    EmitChanged();
    return;
  }
  // The registry keeps our destructor waiting until this returns.
  PendingQueue_s& queue = GetPendingQueue();
  std::lock_guard<std::mutex> lock(queue.m_Lock);
  if (m_pLink->m_bQueued) return;
  m_pLink->m_bQueued = true;
  queue.m_cLinks.push_back(m_pLink);
}

void ASDistributedValue::EmitChanged() {
  // The script may drop its last reference to us while it runs.
  Ptr_c<ASDistributedValue> pKeep(this);
  m_SignalChanged.Emit(ActionScriptObject<DistributedValue_c>::GetValue());
}

Value ASDistributedValue::GetMinMaxValues(const String& name) {
  Value array;
  if (!ActionScriptClass::CreateArray(&array)) return Value();
  Variant minimum, maximum;
  DistributedValue_c::GetMinMaxValues(name, &minimum, &maximum);
  array.PushBack(sf_convert::CPPtoAS(minimum));
  array.PushBack(sf_convert::CPPtoAS(maximum));
  return array;
}

bool ASDistributedValue::DispatchChanges() {
  PendingQueue_s& queue = GetPendingQueue();
  std::vector<std::shared_ptr<Link_s>> cLinks;
  {
    std::lock_guard<std::mutex> lock(queue.m_Lock);
    cLinks.swap(queue.m_cLinks);
    for (const std::shared_ptr<Link_s>& pLink : cLinks) pLink->m_bQueued = false;
  }
  // Read each owner just before its emit: an earlier script may have destroyed it.
  for (const std::shared_ptr<Link_s>& pLink : cLinks)
    if (ASDistributedValue* pOwner = pLink->m_pOwner) pOwner->EmitChanged();
  return !cLinks.empty();
}

}  // namespace asc

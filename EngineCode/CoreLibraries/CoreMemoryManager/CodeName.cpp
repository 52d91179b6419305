/*
 * Gives each thread a small stack of code names, taken from a system pool when its first scope
 * opens and returned when its last pushed code is popped. CodeNameScope_c drives this through
 * GetThreadStack and ReleaseThreadStack, while GetCurrentCodeName and CopyThreadCodeNames only
 * peek and never create a stack. The pool pointer doubles as the running flag: Start publishes it
 * last and Stop clears it first. The stacks are per thread, so the lock guards only the pool
 * calls.
 */
#include "CoreMemoryManager/CodeName.h"

#include <cstring>
#include <mutex>
#include <new>

#include "CoreDebug/Assert.h"
#include "CoreMemoryManager/MemoryPool.h"

namespace {

// Indexed by code value, so the order must match CodeName_e: slot 5 is "Trace system" and slot 34
// is "LDB". A slot is 32 bytes with its terminator, which limits a name to 31 characters.
const char k_aCodeNames[k_nCodeNameCount][32] = {
    "No stack",
    "Memory bucket",
    "Default heap",
    "Trace heap",
    "Trace bucket",
    "Trace system",
    "Static Initalization",
    "Job Manager",
    "Watch dog",
    "HTTP submit",
    "HTTP manager",
    "Network",
    "RPC system",
    "CARS",
    "Instance manager",
    "Distributed value",
    "Universal config",
    "Resource manager",
    "Resource manager-RDBSource",
    "Chat system",
    "Lua",
    "Data table manager",
    "Physics",
    "Physics-Allocator",
    "Animsys",
    "Category tree",
    "NPC generator",
    "NPC chat interface",
    "BCC",
    "Visual Cat Mesh",
    "Torvask",
    "Torvask-CAT2 animation",
    "Wistra",
    "Wistra-Preload scripts",
    "LDB",
    "LDB-Init inplace",
    "LDB-Load buffer",
    "Gamecode",
    "Gamecode-Object",
    "Gamecode-Engine",
    "Gamecode-IIR",
    "Gamecode-Effect package",
    "Gamecode-Game actions",
    "Gamecode-Chat commands",
    "Main",
    "Platform-Initialize",
    "Platform-Process frame",
    "DB debug",
    "RDB-IDX",
    "RDB-Mesh",
    "Playfield",
    "Character",
    "Character-Command Holder",
    "Character-Combat Manager",
    "Character-Magic Holder",
    "Character-Game Action container",
    "Character-NPC Holder",
    "Character-BCC",
    "Character-Vehicle",
    "RDB-Texture",
    "Input manager",
    "Sound",
    "Sound-Mempool",
    "Sound-Initalization",
    "Torvask-Initalization",
    "Torvask-Render",
    "Torvask-Render-Thread",
    "Torvask-Prefs controller",
    "Torvask-Umbra",
    "Torvask-Visibility",
    "Torvask-Shadows",
    "Torvask-Post process",
    "Torvask-Faogen",
    "Torvask-Grass",
    "Torvask-Particles",
    "Torvask-Scratch memory",
    "Torvask-Ground",
    "Torvask-Texture",
    "Torvask-Texture Manager",
    "Torvask-Texture Loader",
    "Torvask-Vertex lighting",
    "Torvask-Environment",
    "Torvask-Shaders",
    "Torvask-Shaders-Resource view",
    "Torvask-Class linkage",
    "Torvask-Unordered access view",
    "Torvask-Deferred context",
    "Torvask-Input layout",
    "Torvask-Ocean",
    "Torvask-Rain/Snow mask",
    "Torvask-Heuristic-Surface",
    "Torvask-Heuristic-Buffer",
    "Torvask-Heuristic-Index buffer",
    "Torvask-Heuristic-Vertex buffer",
    "Torvask-Heuristic-Cube texture",
    "Torvask-Heuristic-Vol. texture",
    "Torvask-Heuristic-Texture",
    "Torvask-Heuristic-D3DSurface",
    "Torvask-Front buffer",
    "Torvask-Back buffer",
    "Torvask-Vertex buffer",
    "Torvask-Index buffer",
    "Torvask-Render target",
    "Torvask-Depth stencil",
    "Torvask-Vertex shader",
    "Torvask-Pixel shader",
    "Torvask-Geometry shader",
    "Torvask-Compute shader",
    "Torvask-Domain shader",
    "Torvask-Hull shader",
    "Torvask-Query",
    "Torvask-Blend state",
    "Torvask-Depth stencil state",
    "Torvask-Rasterizer state",
    "Torvask-Sampler state",
    "Torvask-Predicate",
    "Torvask-Counter",
    "Scaleform heap",
    "Scaleform",
    "GUI",
    "GUI Atlas",
    "G15 handler",
    "Windows-Main",
    "Windows-Initialize",
    "Windows-Display system",
    "Windows-Game Explorer",
    "Flow control",
    "Redux",
};

// The lock exists from Start until Stop and lives on the runtime heap.
std::recursive_mutex* g_pCodeNameLock = nullptr;

}  // namespace

// The pool exists from Start until Stop.
std::atomic<MemoryPool_c*> CodeNameInternal::g_pStackPool{nullptr};
[[gnu::tls_model("local-exec")]] constinit thread_local CodeNameInternal::ThreadStack* CodeNameInternal::t_pStack =
    nullptr;

// The mask keeps an out-of-range code inside the table: 130 & 127 reads slot 2.
const char* GetCodeNameString(CodeName_e code) { return k_aCodeNames[code & (k_nCodeNameCount - 1)]; }

namespace CodeNameInternal {

// A repeated call returns at once. The lock is made and the pool reserved before the release
// store, so a thread that sees the pool through an acquire load also sees the lock.
void Start() {
  if (g_pStackPool.load(std::memory_order_acquire) != nullptr) return;
  g_pCodeNameLock = new std::recursive_mutex;
  MemoryPool_c* pool = &GetSystemPool(e_SystemPool_CodeNameThreadStack);
  pool->Reserve(sizeof(ThreadStack), 128);
  g_pStackPool.store(pool, std::memory_order_release);
}

bool IsRunning() { return g_pStackPool.load(std::memory_order_acquire) != nullptr; }

ThreadStack* PeekThreadStack() { return t_pStack; }

// Uses the lock and the pool without testing them, so the system must be running; the scope
// constructor checks that first. Returns null when the pool has no block to give.
ThreadStack* GetThreadStack() {
  if (t_pStack != nullptr) return t_pStack;
  // Whatever the pool does while the real stack is made is charged to code 5
  // and finds a stack here, so it cannot recurse into this function.
  ThreadStack temporary;
  // This bottom entry also keeps nested scopes from emptying the temporary stack, which would make
  // them hand a local variable to the pool.
  temporary.PushBack(e_CodeName_TraceSystem);
  t_pStack = &temporary;
  void* block = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(*g_pCodeNameLock);
    block = g_pStackPool.load(std::memory_order_acquire)->Allocate(sizeof(ThreadStack), 128);
  }
  ThreadStack* stack = block ? new (block) ThreadStack : nullptr;
  // Must be set on failure too: the temporary dies on return, and null lets a later scope try
  // again.
  t_pStack = stack;
  return stack;
}

void ReleaseThreadStack() {
  ThreadStack* stack = t_pStack;
  if (stack == nullptr) return;
  {
    std::lock_guard<std::recursive_mutex> lock(*g_pCodeNameLock);
    stack->~ThreadStack();
    g_pStackPool.load(std::memory_order_acquire)->Free(stack);
  }
  t_pStack = nullptr;
}

void Stop() {
  // The pool is a system pool: it is only forgotten, so stacks still in use stay valid.
  g_pStackPool.store(nullptr, std::memory_order_release);
  delete g_pCodeNameLock;
  g_pCodeNameLock = nullptr;
}

}  // namespace CodeNameInternal

// Each early return leaves m_bPushed false, so the destructor pops only what this scope pushed.
// Nested scopes for 17, 17 and 18 leave 17, 18 on the stack, and the middle one pops nothing.
CodeNameScope_c::CodeNameScope_c(CodeName_e code) : m_nCode(code), m_bPushed(false) {
  if (!CodeNameInternal::IsRunning()) return;
  CodeNameInternal::ThreadStack* stack = CodeNameInternal::GetThreadStack();
  if (stack == nullptr) return;
  // With 15 codes in place, deeper scopes go unrecorded and the outer codes are kept.
  if (stack->Size() >= CodeNameInternal::MAX_THREAD_STACK) return;
  if (!stack->IsEmpty() && stack->Back() == code) return;
  stack->PushBack(code);
  m_bPushed = true;
}

// Pops whatever is on top, so scopes must end in reverse order and on the thread that opened them.
CodeNameScope_c::~CodeNameScope_c() {
  if (!m_bPushed) return;
  CodeNameInternal::ThreadStack* stack = CodeNameInternal::PeekThreadStack();
  if (stack == nullptr) return;
  stack->PopBack();
  // A thread outside all scopes therefore holds no pool block.
  if (stack->IsEmpty()) CodeNameInternal::ReleaseThreadStack();
}

CodeName_e GetCurrentCodeName() {
  if (!CodeNameInternal::IsRunning()) return e_CodeName_NoStack;
  CodeNameInternal::ThreadStack* stack = CodeNameInternal::PeekThreadStack();
  if (stack == nullptr || stack->IsEmpty()) return e_CodeName_NoStack;
  return static_cast<CodeName_e>(stack->Back());
}

// With n = 8, a stack of 17, 18 gives 17, 18 and six zeros, and a stack of ten codes gives its
// outermost eight.
void CopyThreadCodeNames(uint8_t* o_pBuffer, uint32_t n) {
  if (n > CodeNameInternal::MAX_THREAD_STACK) {
    vkReportAt("bufferSize <= CodeNameInternal::MAX_THREAD_STACK", "CoreMemoryManager\\CodeName", 260,
               e_AssertReturnOnDebug);
    // After the report the copy goes on with 15, and bytes past the fifteenth stay untouched.
    n = CodeNameInternal::MAX_THREAD_STACK;
  }
  if (!CodeNameInternal::IsRunning()) {
    // Only the first byte is written here; the rest of the buffer keeps its old content.
    if (n > 0) o_pBuffer[0] = 0;
    return;
  }
  CodeNameInternal::ThreadStack* stack = CodeNameInternal::PeekThreadStack();
  uint32_t used = stack ? stack->Size() : 0;
  if (used > n) used = n;
  if (used) memcpy(o_pBuffer, stack->begin(), used);
  memset(o_pBuffer + used, 0, n - used);
}

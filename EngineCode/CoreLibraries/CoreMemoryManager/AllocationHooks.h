#pragma once
// Allocation hooks: every reservation of address space made through the kernel
// layer is recorded in the trace map with the code names of the thread that
// made it, and every private heap is recorded with the code that created it.
// Nothing is patched: the kernel's page calls and the heap set-up report here
// directly once the hooks are installed. A report raises the thread's hook
// depth for its duration and records only at depth 1, so memory taken while
// recording is never recorded.

#include <cstdint>

#include "CoreMemoryManager/MemoryManager.h"

namespace MemoryManager_n {

constexpr uint32_t k_nTraceMapCapacity = 65536;

// Starts the reports of the kernel's page calls and of heap creation; true on success.
bool InstallAllocationHooks();
// Stops the reports.
void RemoveAllocationHooks();
bool AreAllocationHooksInstalled();

// Text naming the creator of a recorded heap: the file name of the module
// holding the creating code (at most 63 characters), followed by " ON ALLOC"
// for a record not made by heap creation. Null for an unknown handle.
const char* DescribeHeap(const void* heap);
// Heap records (reports of the heap set-up); `isHeap` is 1 for heaps.
void RecordHeapCreated(const void* heap, const void* creator, bool isHeap = true);
void RecordHeapDestroyed(const void* heap);
// Calls fn for every recorded heap handle.
void ForEachRecordedHeap(void (*fn)(void* context, const void* heap), void* context);

// The address map of reservations. Capacity is fixed when it is made; an
// insertion succeeds only for an absent address while there is room.
void InitTraceMap(uint32_t capacity);
bool TraceMapInsert(uintptr_t address, const TraceServiceBlock& block);
bool TraceMapErase(uintptr_t address);
uint32_t TraceMapCount();
uintptr_t TraceMapKeyAt(uint32_t index);
TraceServiceBlock TraceMapValueAt(uint32_t index);
// True with the block when the address is recorded.
bool TraceMapFind(uintptr_t address, TraceServiceBlock* o_pBlock);
void DestroyTraceMap();

}  // namespace MemoryManager_n

// LXTP3 event contexts and item lists.
#include "filetransfer/lxtp3.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// The event context is opaque to applications (ryn_filesharing.h); its
// type name is global because the C header declares it.
struct T_LXTP3_EVENT_CONTEXT {
    uint32_t type = 0;
    // Every slot has room for both a text and a number, and LXTP3_Event_IsTextSlot decides which
    // one is used. Values stay until overwritten, so one event also carries the slots set for
    // earlier ones.
    std::string text[ryn::lxtp3::kEventSlots];
    uint32_t number[ryn::lxtp3::kEventSlots] = {};
};

namespace ryn::lxtp3 {

// This list has to agree with the text slots named in the header's T_LXTP3_EVENT_VALUE comment,
// since the setters and the getter both go by it.
bool LXTP3_Event_IsTextSlot(uint32_t slot) {
    switch (slot) {
        case 0: case 1: case 2: case 3: case 5: case 10: case 11: case 15:
        case 19: case 20: case 21: case 22: case 24:
            return true;
        default:
            return false;
    }
}

T_LXTP3_EVENT_CONTEXT *LXTP3_Event_Create() { return new (std::nothrow) T_LXTP3_EVENT_CONTEXT(); }

int LXTP3_Event_Destroy(T_LXTP3_EVENT_CONTEXT *event) {
    if (!event) return LXTP3_ERR_INVALID_HANDLE;
    delete event;
    return LXTP3_OK;
}

int LXTP3_Event_SetType(T_LXTP3_EVENT_CONTEXT *event, uint32_t type) {
    if (!event) return LXTP3_ERR_INVALID_HANDLE;
    event->type = type;
    return LXTP3_OK;
}

int LXTP3_Event_GetType(const T_LXTP3_EVENT_CONTEXT *event, uint32_t *type) {
    if (!event) return LXTP3_ERR_INVALID_HANDLE;
    if (!type) return LXTP3_ERR_INVALID_PARAMETER;
    *type = event->type;
    return LXTP3_OK;
}

int LXTP3_Event_UpdateData(T_LXTP3_EVENT_CONTEXT *event, uint32_t slot, const char *text) {
    if (!event) return LXTP3_ERR_INVALID_HANDLE;
    // A number slot is refused here and a text slot by the number setter, so each slot only ever
    // holds one kind of value. A null text is stored as "".
    if (slot >= kEventSlots || !LXTP3_Event_IsTextSlot(slot)) return LXTP3_ERR_INVALID_PARAMETER;
    // The assignment may allocate, and a failed allocation is turned into a result code instead of
    // escaping through the C interface.
    try {
        event->text[slot] = text ? text : "";
    } catch (const std::bad_alloc &) {
        return LXTP3_ERR_INTERNAL_RESOURCE;
    }
    return LXTP3_OK;
}

int LXTP3_Event_UpdateData(T_LXTP3_EVENT_CONTEXT *event, uint32_t slot, uint32_t number) {
    if (!event) return LXTP3_ERR_INVALID_HANDLE;
    if (slot >= kEventSlots || LXTP3_Event_IsTextSlot(slot)) return LXTP3_ERR_INVALID_PARAMETER;
    event->number[slot] = number;
    return LXTP3_OK;
}

int LXTP3_Event_GetData(const T_LXTP3_EVENT_CONTEXT *event, uint32_t slot, T_LXTP3_EVENT_VALUE *value) {
    if (!event) return LXTP3_ERR_INVALID_HANDLE;
    if (!value || slot >= kEventSlots) return LXTP3_ERR_INVALID_PARAMETER;
    if (LXTP3_Event_IsTextSlot(slot)) {
        // The pointer is into the context's own string and stays valid only until that slot is
        // updated again or the context is destroyed.
        value->text = event->text[slot].c_str();
        value->number = 0;
    } else {
        value->text = nullptr;
        value->number = event->number[slot];
    }
    return LXTP3_OK;
}

void LXTP3_Event_Notify(T_LXTP3_EVENT_LAYER *layer) {
    // The callback runs synchronously on the calling thread. Without a callback or an event
    // context, nothing happens.
    if (layer && layer->callback && layer->event) layer->callback(layer->user_data, layer->event);
}

void LXTP3_EchoFailEvent_Notify(T_LXTP3_EVENT_LAYER *layer, int code) {
    if (!layer || !layer->event) return;
    // The shared context is reused, so the type and the result slot overwrite whatever the
    // previous event left there.
    LXTP3_Event_SetType(layer->event, LXTP3_EVENT_ECHO_FAILED);
    LXTP3_Event_UpdateData(layer->event, LXTP3_DATA_ECHO_RESULT, uint32_t(code));
    LXTP3_Event_Notify(layer);
}

// ---- lists ----

struct T_LXTP3_LIST {
    struct Item {
        void *data;
        // Called on `data` when the list is cleared; a null function leaves the item to its owner.
        T_LXTP3_FREE_FUNCTION free;
    };
    std::vector<Item> items;
};

T_LXTP3_LIST *LXTP3_List_Create() { return new (std::nothrow) T_LXTP3_LIST(); }

// Each item is released with its own free function, then the list is emptied but stays usable for
// new items.
void LXTP3_List_Clear(T_LXTP3_LIST *list) {
    if (!list) return;
    for (auto &item : list->items)
        if (item.free) item.free(item.data);
    list->items.clear();
}

void LXTP3_List_Destroy(T_LXTP3_LIST *list) {
    LXTP3_List_Clear(list);
    // Also accepts null, since LXTP3_List_Clear and delete both do nothing for it.
    delete list;
}

uint32_t LXTP3_List_GetCount(const T_LXTP3_LIST *list) { return list ? uint32_t(list->items.size()) : 0; }

int LXTP3_List_AddItem(T_LXTP3_LIST *list, void *item, T_LXTP3_FREE_FUNCTION freeItem) {
    if (!list) return LXTP3_ERR_INVALID_HANDLE;
    try {
        list->items.push_back({item, freeItem});
    } catch (const std::bad_alloc &) {
        return LXTP3_ERR_INTERNAL_RESOURCE;
    }
    return LXTP3_OK;
}

void *LXTP3_List_AddAllocatedItem(T_LXTP3_LIST *list, size_t size) {
    if (!list) return nullptr;
    // calloc zeroes the area, and a size of 0 still gets one byte so that a non-null pointer means
    // success.
    void *item = std::calloc(1, size ? size : 1);
    if (!item) return nullptr;
    // If the list cannot take the item, the area is freed here, so the caller never owns it.
    if (LXTP3_List_AddItem(list, item, std::free) != LXTP3_OK) {
        std::free(item);
        return nullptr;
    }
    return item;
}

void *LXTP3_List_GetItem(const T_LXTP3_LIST *list, uint32_t index) {
    // Null for a null list or an index past the end. The pointer stays owned by the list.
    if (!list || index >= list->items.size()) return nullptr;
    return list->items[index].data;
}

}  // namespace ryn::lxtp3

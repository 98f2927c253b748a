#include "platform/rtl/Contnrs.h"

namespace qzv {

// The base's destructor cannot reach this class's Notify any more: clear
// here, where it frees what the list owns.
TObjectList::~TObjectList() { Clear(); }

void TObjectList::Notify(void* AItem, TListNotification AAction) {
    if (AAction == lnDeleted && FOwnsObjects) qzv::Free(static_cast<TObject*>(AItem));
    TList::Notify(AItem, AAction);
}

}  // namespace qzv

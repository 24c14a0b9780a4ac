#include "platform/qvClasses.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace qv {

void TqvPersistent::Assign(const TqvPersistent& ASource) { ASource.AssignTo(*this); }

void TqvPersistent::AssignTo(TqvPersistent&) const {
  throw EqvConvertError("Cannot assign these objects to each other");
}

namespace {

// The blocks that operator new gave out for components not yet constructed, per thread (a
// component's constructor arguments may make other components first).
thread_local std::vector<std::pair<const char*, std::size_t>> PendingBlocks;

// True when AObject lies in a pending block, which is then done with.
bool TakePendingBlock(const void* AObject) {
  const char* p = static_cast<const char*>(AObject);
  for (auto it = PendingBlocks.rbegin(); it != PendingBlocks.rend(); ++it) {
    if (p >= it->first && p < it->first + it->second) {
      PendingBlocks.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

}  // namespace

void* TqvComponent::operator new(std::size_t ASize) {
  void* p = ::operator new(ASize);
  PendingBlocks.emplace_back(static_cast<const char*>(p), ASize);
  return p;
}

void TqvComponent::operator delete(void* APointer) noexcept {
  // (A constructor that failed leaves its block pending.)
  TakePendingBlock(APointer);
  ::operator delete(APointer);
}

TqvComponent::TqvComponent(TqvComponent* AOwner) {
  const bool made = TakePendingBlock(this);
#ifndef NDEBUG
  if (AOwner && !made)
    throw EqvComponentError("A component with an owner must be made with new: its owner deletes it");
#else
  (void)made;
#endif
  if (AOwner) AOwner->InsertComponent(this);
}

TqvComponent::~TqvComponent() {
  FComponentState |= csDestroying;
  // Tell everyone that referenced this component that it is going.
  while (!FFreeNotifies.empty()) {
    TqvComponent* other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    auto& back = other->FFreeNotifies;
    back.erase(std::remove(back.begin(), back.end(), this), back.end());
    other->Notification(this, opRemove);
  }
  // Destroy the owned children, newest first.
  while (!FComponents.empty()) {
    TqvComponent* child = FComponents.back();
    FComponents.pop_back();
    try {
      child->BeforeDestruction();
    } catch (...) {
    }
    child->FOwner = nullptr;
    delete child;
  }
  if (FOwner) FOwner->RemoveComponent(this);
}

TqvComponent* TqvComponent::Components(int AIndex) const {
  if (AIndex < 0 || AIndex >= ComponentCount()) throw EqvListError("List index out of bounds");
  return FComponents[static_cast<size_t>(AIndex)];
}

void TqvComponent::FreeNotification(TqvComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
    FFreeNotifies.push_back(AComponent);
  auto& back = AComponent->FFreeNotifies;
  if (std::find(back.begin(), back.end(), this) == back.end()) back.push_back(this);
}

void TqvComponent::RemoveFreeNotification(TqvComponent* AComponent) {
  if (!AComponent) return;
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent), FFreeNotifies.end());
  auto& back = AComponent->FFreeNotifies;
  back.erase(std::remove(back.begin(), back.end(), this), back.end());
}

void TqvComponent::BeginLoading() {
  if (FLoadingCount++ == 0) FComponentState |= csLoading;
}

void TqvComponent::EndLoading() {
  if (FLoadingCount > 0 && --FLoadingCount == 0) {
    FComponentState &= ~static_cast<unsigned>(csLoading);
    Loaded();
  }
}

void TqvComponent::InsertComponent(TqvComponent* AComponent) {
  if (!AComponent || AComponent->FOwner == this) return;
  if (AComponent->FOwner) AComponent->FOwner->RemoveComponent(AComponent);
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
  NotifyAll(AComponent, opInsert);
}

void TqvComponent::RemoveComponent(TqvComponent* AComponent) {
  auto it = std::find(FComponents.begin(), FComponents.end(), AComponent);
  if (it == FComponents.end()) return;
  FComponents.erase(it);
  AComponent->FOwner = nullptr;
  NotifyAll(AComponent, opRemove);
}

void TqvComponent::NotifyAll(TqvComponent* AComponent, TqvOperation AOperation) {
  if (FComponentState & csDestroying) return;
  Notification(AComponent, AOperation);
}

void TqvComponent::Notification(TqvComponent* AComponent, TqvOperation AOperation) {
  if (AOperation == opRemove && AComponent) RemoveFreeNotification(AComponent);
  // Siblings learn of each other's insertion and removal through their owner.
  for (size_t i = FComponents.size(); i-- > 0;) {
    if (i < FComponents.size() && FComponents[i] != AComponent) FComponents[i]->Notification(AComponent, AOperation);
  }
}

int TqvCollectionItem::Index() const { return FCollection ? FCollection->IndexOf(this) : -1; }

void TqvCollectionItem::Changed() {
  if (FCollection) FCollection->Changed();
}

TqvCollection::~TqvCollection() = default;

TqvCollectionItem* TqvCollection::Items(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw EqvListError("List index out of bounds");
  return FItems[static_cast<size_t>(AIndex)].get();
}

TqvCollectionItem* TqvCollection::Add() { return Insert(Count()); }

TqvCollectionItem* TqvCollection::Insert(int AIndex) {
  if (AIndex < 0 || AIndex > Count()) throw EqvListError("List index out of bounds");
  auto item = CreateItem();
  item->FCollection = this;
  TqvCollectionItem* result = item.get();
  FItems.insert(FItems.begin() + AIndex, std::move(item));
  Changed();
  return result;
}

void TqvCollection::Delete(int AIndex) {
  if (AIndex < 0 || AIndex >= Count()) throw EqvListError("List index out of bounds");
  FItems.erase(FItems.begin() + AIndex);
  Changed();
}

void TqvCollection::Clear() {
  if (FItems.empty()) return;
  FItems.clear();
  Changed();
}

int TqvCollection::IndexOf(const TqvCollectionItem* AItem) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].get() == AItem) return static_cast<int>(i);
  return -1;
}

void TqvCollection::Assign(const TqvPersistent& ASource) {
  auto* src = dynamic_cast<const TqvCollection*>(&ASource);
  if (!src) {
    TqvPersistent::Assign(ASource);
    return;
  }
  if (src == this) return;
  TqvUpdateGuard<TqvCollection> guard(*this);
  Clear();
  for (int i = 0; i < src->Count(); ++i) Add()->Assign(*src->Items(i));
}

}  // namespace qv

#pragma once
/// \file
/// Persistent objects, components with owners and removal notification, and collections.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/qvObject.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// An object whose values can be copied from another of a compatible class.
class TqvPersistent : public TqvObject {
public:
  /// Copies the values of ASource. The base asks ASource to AssignTo this object and raises
  /// EqvConvertError when neither side knows the other.
  virtual void Assign(const TqvPersistent& ASource);

protected:
  /// Copies this object's values into ADest; the base raises EqvConvertError.
  virtual void AssignTo(TqvPersistent& ADest) const;
};

/// A component used against its ownership rules (see TqvComponent).
class EqvComponentError : public EqvException {
public:
  using EqvException::EqvException;
};

enum class TqvOperation { opInsert, opRemove };
using enum TqvOperation;

/// State flags of a component.
enum TqvComponentStateFlag : unsigned { csLoading = 1u, csDestroying = 2u, csDesigning = 4u };

/// A component: has an owner that destroys it, owned children, and removal notification
/// for components that reference it. Components are neither copied nor moved.
///
/// Ownership: a component given an owner (the constructor's AOwner, or InsertComponent) is
/// deleted by that owner, newest first, when the owner is destroyed (after BeforeDestruction);
/// delete it earlier only with delete, which takes it from its owner. Such a component must
/// therefore be made with new (or std::make_unique, released to the owner): one on the stack or
/// inside another object would be freed twice. Debug builds raise EqvComponentError at the
/// construction of a component with an owner that was not made with new. A component without an
/// owner belongs to whoever made it, on the stack, in a member or through a smart pointer.
class TqvComponent : public TqvPersistent {
public:
  /// Debug builds: raises EqvComponentError when AOwner is given and this component was not made
  /// with new.
  explicit TqvComponent(TqvComponent* AOwner = nullptr);
  ~TqvComponent() override;
  TqvComponent(const TqvComponent&) = delete;
  TqvComponent& operator=(const TqvComponent&) = delete;

  TqvComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& AName) { FName = AName; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  /// The owned child at AIndex; raises EqvListError out of range.
  TqvComponent* Components(int AIndex) const;
  unsigned ComponentState() const { return FComponentState; }

  /// Asks for a removal Notification when AComponent is destroyed (and tells it the same of this).
  void FreeNotification(TqvComponent* AComponent);
  /// Undoes FreeNotification.
  void RemoveFreeNotification(TqvComponent* AComponent);

  /// Loading brackets: values stored with a form are applied between them; the outermost end
  /// calls Loaded().
  void BeginLoading();
  void EndLoading();

  /// Adds AComponent to the owned children (taking it from its previous owner).
  void InsertComponent(TqvComponent* AComponent);
  /// Removes AComponent from the owned children without destroying it.
  void RemoveComponent(TqvComponent* AComponent);

  /// Components made with new are known as such (see the class comment).
  static void* operator new(std::size_t ASize);
  static void operator delete(void* APointer) noexcept;

protected:
  /// Runs while the component is still whole, right before its owner destroys it: the place for
  /// work that needs the overrides of every class of the object (a polite close). A component
  /// without an owner has no such moment: its own destructor, and each base's, run only their
  /// class's part, so such work is done by an explicit call before destruction (Close).
  virtual void BeforeDestruction() {}
  /// Called when AComponent is inserted or removed (destroyed) where this one must know:
  /// a child of this one, a sibling under the same owner, or a component this one asked
  /// FreeNotification of. Overrides clear their references on opRemove and call the base.
  virtual void Notification(TqvComponent* AComponent, TqvOperation AOperation);
  /// Called at the end of loading.
  virtual void Loaded() {}

private:
  void NotifyAll(TqvComponent* AComponent, TqvOperation AOperation);

  TqvComponent* FOwner = nullptr;
  std::string FName;
  std::vector<TqvComponent*> FComponents;
  std::vector<TqvComponent*> FFreeNotifies;
  unsigned FComponentState = 0;
  int FLoadingCount = 0;
};

class TqvCollection;

/// An item of a TqvCollection.
class TqvCollectionItem : public TqvPersistent {
public:
  explicit TqvCollectionItem(TqvCollection* ACollection = nullptr) : FCollection(ACollection) {}
  TqvCollection* Collection() const { return FCollection; }
  /// The item's position in its collection, or -1.
  int Index() const;

protected:
  /// Tells the collection that this item changed.
  void Changed();

private:
  friend class TqvCollection;
  TqvCollection* FCollection;
};

/// An owning, ordered list of items of one class, with update brackets and change notification.
class TqvCollection : public TqvPersistent, public TqvChangeNotifier {
public:
  TqvCollection() = default;
  ~TqvCollection() override;
  TqvCollection(const TqvCollection&) = delete;
  TqvCollection& operator=(const TqvCollection&) = delete;

  int Count() const { return static_cast<int>(FItems.size()); }
  /// The item at AIndex; raises EqvListError out of range.
  TqvCollectionItem* Items(int AIndex) const;
  /// Creates a new item at the end and returns it.
  TqvCollectionItem* Add();
  /// Creates a new item at AIndex and returns it.
  TqvCollectionItem* Insert(int AIndex);
  /// Destroys the item at AIndex.
  void Delete(int AIndex);
  /// Destroys every item.
  void Clear();
  int IndexOf(const TqvCollectionItem* AItem) const;
  /// Replaces the items by copies of ASource's (a TqvCollection of a compatible class).
  void Assign(const TqvPersistent& ASource) override;

  using TqvChangeNotifier::Changed;
  TqvNotifyEvent OnChanged() const { return FOnChanged; }
  void SetOnChanged(TqvNotifyEvent AValue) { FOnChanged = std::move(AValue); }

protected:
  /// Makes a new item; the collection takes ownership.
  virtual std::unique_ptr<TqvCollectionItem> CreateItem() = 0;
  void DoChanged() override {
    if (FOnChanged) FOnChanged(this);
  }

private:
  std::vector<std::unique_ptr<TqvCollectionItem>> FItems;
  TqvNotifyEvent FOnChanged;
};

/// A collection of items of class TItem (constructed from the collection pointer).
template <class TItem>
class TqvOwnedCollection : public TqvCollection {
public:
  TItem* Items(int AIndex) const { return static_cast<TItem*>(TqvCollection::Items(AIndex)); }
  TItem* Add() { return static_cast<TItem*>(TqvCollection::Add()); }
  TItem* Insert(int AIndex) { return static_cast<TItem*>(TqvCollection::Insert(AIndex)); }

protected:
  std::unique_ptr<TqvCollectionItem> CreateItem() override { return std::make_unique<TItem>(this); }
};

}  // namespace qv

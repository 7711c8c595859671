#pragma once

#include <QString>
#include <QVector>

// The two catalogues of tools: the sidebar's sections (with search keywords)
// and the home screen's categories of cards. They differ slightly in texts.
namespace catalog {

struct SidebarItem {
    QString view_id;
    QString icon;
    QString label;
    QString keywords; // never shown; they only widen the search
};

struct Section {
    QString heading;
    QVector<SidebarItem> items;
};

struct Card {
    QString view_id;
    QString icon;
    QString name;
    QString description;
};

struct Category {
    QString heading;
    QVector<Card> cards;
};

const QVector<Section> &SECTIONS();
const QVector<Category> &CATEGORIES();

// Entries of the sidebar outside the search: "Início" above the sections,
// "Histórico" and "Configurações" at the bottom.
const SidebarItem &HOME_ITEM();
const QVector<SidebarItem> &BOTTOM_ITEMS();

inline constexpr int COLUMNS = 4;

// Search normalisation: lower case, compatibility decomposition, combining
// marks dropped. "Áudio" becomes "audio"; arrows, emoji and spaces stay.
QString _norm(const QString &text);

// The normalised text an item is searched in: label and keywords.
QString search_text(const SidebarItem &item);

// Whether an item's search text matches a raw query (trimmed and normalised,
// matched as one contiguous substring; an empty query matches everything).
bool matches(const QString &search_text, const QString &raw_query);

} // namespace catalog

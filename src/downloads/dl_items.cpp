#include "downloads/dl_items.h"

namespace ostrevo {

using qxclient::field;
using qxclient::makeTable;
using qxclient::RecordTable;

const RecordTable& serializedTable(const QuilletAttachment*) {
    using A = QuilletAttachment;
    static const RecordTable t = makeTable(
        "QuilletAttachment", 5,
        {field(0, "Url", &A::Url), field(1, "FileName", &A::FileName), field(2, "Etag", &A::Etag),
         field(3, "Token", &A::Token), field(4, "Digest", &A::Digest)});
    return t;
}

const RecordTable& serializedTable(const CookbookSequence*) {
    using S = CookbookSequence;
    static const RecordTable t =
        makeTable("CookbookSequence", 3,
                  {field(0, "Paths", &S::Paths), field(1, "Positions", &S::Positions),
                   field(2, "Hash", &S::Hash)});
    return t;
}

const RecordTable& serializedTable(const CookbookPosition*) {
    using P = CookbookPosition;
    static const RecordTable t =
        makeTable("CookbookPosition", 2,
                  {field(0, "Position", &P::Position), field(1, "Cookbook", &P::Cookbook)});
    return t;
}

const RecordTable& serializedTable(const Cookbook*) {
    using C = Cookbook;
    static const RecordTable t = makeTable("Cookbook", 3,
                                           {field(0, "AuthToken", &C::AuthToken),
                                            field(1, "SHA", &C::SHA), field(2, "Name", &C::Name)});
    return t;
}

}  // namespace ostrevo

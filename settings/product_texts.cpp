#include "product_texts.h"

#include "strings/string_ids.h"

const WCHAR kProductName[] = _T("BRIXEN");

CString LoadWindowTitle()
{
    CString title;
    title.LoadString(IDS_STR_TITLE);
    title.Replace(_T("__MODEL__"), kProductName);
    return title;
}

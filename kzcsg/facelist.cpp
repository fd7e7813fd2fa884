// Brush faces: copies of single faces and of face lists.
#include "csg.h"
#include "winding.h"

// Copies a face without its winding and bounds; CopyFace adds those and the used flag, and the
// list functions apply the single-face ones along next.
void InitFaceFromFace(bface_t* f, const bface_t* in)
{
    f->next = nullptr;
    f->planenum = in->planenum;
    f->plane = in->plane;
    f->w = nullptr;
    f->texinfo = in->texinfo;
    f->used = false;
    f->contents = in->contents;
    f->backcontents = in->backcontents;
    f->bevel = in->bevel;
    f->bounds.reset();
}

bface_t* NewFaceFromFace(const bface_t* in)
{
    bface_t* f = new bface_t;
    InitFaceFromFace(f, in);
    return f;
}

bface_t* CopyFace(const bface_t* f)
{
    bface_t* n = NewFaceFromFace(f);
    n->used = f->used;
    // Without a winding the bounds stay as reset by InitFaceFromFace.
    if (f->w) {
        n->w = f->w->Copy();
        n->w->getBounds(n->bounds);
    }
    return n;
}

void FreeFace(bface_t* f)
{
    if (!f)
        return;
    delete f->w;
    delete f;
}

bface_t* CopyFaceList(const bface_t* f)
{
    bface_t* head = nullptr;
    // tail is the link to fill next, which keeps the order and returns null for an empty list.
    bface_t** tail = &head;
    for (; f; f = f->next) {
        bface_t* n = CopyFace(f);
        *tail = n;
        tail = &n->next;
    }
    return head;
}

void FreeFaceList(bface_t* f)
{
    while (f) {
        // Read before FreeFace deletes the node.
        bface_t* next = f->next;
        FreeFace(f);
        f = next;
    }
}

// RadWorld: every lighting stage in its fixed order, each finished before
// the next starts, and the final sizing of the light lump.
#include <cstring>

#include "assume.h"
#include "bspfile.h"
#include "messages.h"
#include "rad.h"
#include "threads.h"

void SizeLightLump()
{
    if (g_lightdatasize == 0) {
        ReserveLightData(1);
        g_dlightdata[0] = 0;
        g_lightdatasize = 1;
    }
    // Room for a full 65 x 65 lightmap of every style after each face's
    // offset; 64-bit sums, as a light offset comes from the level file.
    int64_t end = 0;
    for (int i = 0; i < g_numfaces; i++) {
        const dface_t& f = g_dfaces[i];
        if (f.lightofs < 0)
            continue;
        int styles = 0;
        while (styles < MAXLIGHTMAPS && f.styles[styles] != 255)
            styles++;
        int64_t faceend = (int64_t)f.lightofs + (int64_t)styles * MAX_SINGLEMAP_BYTES;
        if (faceend > end)
            end = faceend;
    }
    if (end >= g_lightdatasize) {
        // The level loader refuses a light lump of the limit itself.
        kzassume(end < g_max_map_lightdata, assume_MAX_MAP_LIGHTING);
        ReserveLightData(end);
        memset(g_dlightdata + g_lightdatasize, 0, (size_t)(end - g_lightdatasize));
        g_lightdatasize = (int)end;
    }
}

void RadWorld(const radsettings_t& settings)
{
    // The stages' results that are handed from stage to stage, freed in the
    // step that ends their use.
    radrun_t run;
    // 1. Back planes, the world's trace nodes, the opaque-entity nodes.
    MakeBackplanes();
    MakeTnodes(&g_dmodels[0]);
    CreateOpaqueNodes();
    // 2. The opaque list: "%i opaque models\n", "%i opaque faces\n".
    BuildOpaqueList();
    // 3. Faces and the start of patch creation.
    Log("%i faces\n", g_numfaces);
    Log("Create Patches : ");
    // 4. Patches of every face.
    MakePatches();
    PlacePatches();
    Log("%i base patches\n", g_num_patches);
    Log("%i square feet [%.2f square inches]\n", (int)(totalarea / 144), totalarea);
    // 5. -drawpatch: the patch point file.
    if (settings.drawpatch)
        WritePatchFile();
    // 6. Patch-count limit of the visibility method (assume message 27).
    CheckPatchLimit(settings.method, g_num_patches);
    // 7. Patches sorted and linked per face (their leaves were found with
    //    the placement).
    SortAndLinkPatches();
    // 8. Edge pairing; -drawedge: the edge point file.
    PairEdges();
    if (settings.drawedge)
        WriteEdgeFile();
    // 9. Diffuse normals and direct lights; "\n".
    BuildDiffuseNormals();
    CreateDirectLights(run.lights);
    Log("\n");
    // 10. "FindFacePositions:" over the faces, after the extents of every
    //     face are checked on this thread (the lowest bad face is named).
    CheckFaceExtents();
    PrepareFacePositions(run.positions);
    Log("%s\n", Localize("FindFacePositions:"));
    RunThreadsOnIndividual(g_numfaces, g_estimate, [&run](int facenum) { FindFacePositions(run.positions, facenum); });
    // 11. "BuildFacelights:" over the faces; the light each face dropped is
    //     merged in face order.
    Log("%s\n", Localize("BuildFacelights:"));
    PrepareFacelights(run.facelights);
    RunItemsWithScratch<facelightscratch_t>(g_numfaces, g_estimate, [&run](facelightscratch_t& scratch, int facenum) {
        BuildFacelights(run.positions, run.lights, run.facelights, scratch, facenum);
    });
    MergeFacelightDiscards();
    // 12. Position maps freed (with -drawsample output), direct lights freed.
    FreePositionMaps(run.positions);
    DeleteDirectLights(run.lights);
    // 13. Bounces > 0: transfers of the visibility method, then the bounces.
    if (settings.numbounce > 0) {
        switch (settings.method) {
        case eMethodVismatrix:
            MakeScalesVismatrix();
            break;
        case eMethodSparseVismatrix:
            MakeScalesSparseVismatrix();
            break;
        case eMethodNoVismatrix:
            MakeScalesNoVismatrix();
            break;
        }
        BounceLight(settings, run.bounce);
    }
    // 14. Transfer blocks freed.
    FreeTransfers();
    // 15. Style arrays freed.
    FreeStyleArrays();
    // 16. "CreateTriangulations:" over the faces, into the run's record.
    Log("%s\n", Localize("CreateTriangulations:"));
    PrepareTriangulations(run.triangulations);
    RunThreadsOnIndividual(g_numfaces, g_estimate,
                           [&run](int facenum) { CreateTriangulations(run.triangulations, facenum); });
    // 17. Light offsets (from the triangulations' patches), direct light
    //     scaling, face light dependencies.
    PrecompLightmapOffsets(run.triangulations, run.lights, run.facelights);
    ScaleDirectLights(run.facelights);
    CreateFacelightDependencyList(run.facelights);
    // 18. "AddPatchLights:" over the faces; dependencies and triangulations freed.
    Log("%s\n", Localize("AddPatchLights:"));
    RunItemsWithScratch<interpolationscratch_t>(
        g_numfaces, g_estimate, [&run](interpolationscratch_t& scratch, int facenum) {
            AddPatchLights(run.triangulations, run.lights, run.facelights, scratch, facenum);
        });
    FreeFacelightDependencyList();
    FreeTriangulations(run.triangulations);
    // 19. "FinalLightFace:" over the faces.
    Log("%s\n", Localize("FinalLightFace:"));
    RunThreadsOnIndividual(g_numfaces, g_estimate,
                           [&run](int facenum) { FinalLightFace(run.facelights, facenum); });
    // 20. Largest brightness lost to the style limit (verbose).
    if (g_maxdiscardedlight > 0.01)
        Verbose("Maximum brightness loss (too many light styles on a face) = %f @(%f, %f, %f)\n",
                (double)g_maxdiscardedlight, (double)g_maxdiscardedpos[0], (double)g_maxdiscardedpos[1],
                (double)g_maxdiscardedpos[2]);
    // 21. Copied floor light for entities; lightmap reduction; face samples
    //     freed.
    MdlLightHack();
    ReduceLightmap(run.facelights);
    FreeFacelights(run.facelights);
    // 22. Light lump sizing.
    SizeLightLump();
}
